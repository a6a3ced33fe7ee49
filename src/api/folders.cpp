// Folder routes of an account. The folder name travels as a query parameter
// because IMAP names contain the hierarchy delimiter.
#include <nlohmann/json.hpp>

#include "api/routers.hpp"
#include "http/validation.hpp"
#include "mail/accounts.hpp"
#include "mailbox/folder_ops.hpp"
#include "util/text.hpp"

namespace velmo::api {

// Each handler reads the account id from the path and its inputs from the query or body, and runs
// check() on them before the store or mailbox call. Create and rename answer with the name the
// mailbox layer returns, not the one that was sent.
void register_folder_routes(http::Router& r, const ApiContext&) {
  r.get("/api/accounts/{account_id}/folders", [](http::Request& req, http::Response& res) {
    long long id = http::path_int(req, "account_id");
    auto q = http::Fields::query(req);
    bool refresh = q.bool_or("refresh", false);
    q.check();
    try {
      res.set_json(Json{{"folders", store::get_list(id, refresh)}});
    } catch (const mail::MailError&) {
      // Passed on unchanged, so that the general handler below does not turn it into an
      // upstream_failure.
      throw;
    } catch (const std::exception& e) {
      // The exception text may hold bytes that are not UTF-8, which the JSON library refuses to
      // serialize by default, so it is cleaned first.
      throw Error(ErrorKind::upstream_failure, "获取文件夹失败：" + text::to_valid_utf8(e.what()));
    }
  });

  r.post("/api/accounts/{account_id}/folders", [](http::Request& req, http::Response& res) {
    long long id = http::path_int(req, "account_id");
    auto f = http::Fields::body(req);
    std::string name = f.req_str("name");
    f.check();
    res.set_json(Json{{"ok", true}, {"name", mailbox::create_folder(id, name)}});
  });

  r.patch("/api/accounts/{account_id}/folders", [](http::Request& req, http::Response& res) {
    long long id = http::path_int(req, "account_id");
    auto q = http::Fields::query(req);
    std::string name = q.req_str("name");
    // The current name comes from the query and the new one from the body, so there are two field
    // sets, and both must pass their check before the rename runs.
    auto f = http::Fields::body(req);
    std::string new_name = f.req_str("new_name");
    q.check();
    f.check();
    res.set_json(Json{{"ok", true}, {"name", mailbox::rename_folder(id, name, new_name)}});
  });

  r.del("/api/accounts/{account_id}/folders", [](http::Request& req, http::Response& res) {
    long long id = http::path_int(req, "account_id");
    auto q = http::Fields::query(req);
    std::string name = q.req_str("name");
    q.check();
    mailbox::delete_folder(id, name);
    res.set_json(Json{{"ok", true}});
  });
}

}  // namespace velmo::api
