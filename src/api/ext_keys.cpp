// Management of the external API's keys for the settings page, under
// /api/extkeys (behind the local-source guard like every front-end route):
// list, create, change or reset, revoke and delete, the master switch, and
// the call log.
#include <nlohmann/json.hpp>

#include "api/routers.hpp"
#include "extapi/keys.hpp"
#include "http/validation.hpp"

namespace velmo::api {
namespace {

// A list of texts; anything else in it is the caller's mistake.
std::optional<std::vector<std::string>> _scopes(http::Fields& f) {
  auto list = f.opt_list("scopes");
  // A missing list gives an empty optional, while an empty list gives an empty vector, so callers
  // can tell "not sent" from "no scopes".
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *list) {
    if (!item.is_string()) {
      f.fail("scopes", "Input should be a valid list of strings", "list_type");
      // This also returns an empty optional, but the failure is already noted, so the caller's
      // check() must run before the value is read as "not sent".
      return std::nullopt;
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<long long> _daily_limit(http::Fields& f) {
  // Both bounds are inclusive, so 0 is accepted. A missing limit stays empty, which is different
  // from 0.
  return f.opt_int("daily_limit", {.ge = 0, .le = extapi::DAILY_LIMIT_MAX});
}

}  // namespace

void register_ext_key_routes(http::Router& r, const ApiContext&) {
  r.get("/api/extkeys", [](http::Request&, http::Response& res) {
    res.set_json(Json{{"enabled", extapi::api_enabled()},
                      {"log_enabled", extapi::log_enabled()},
                      {"rate_limit_per_min", extapi::RATE_LIMIT_PER_MIN},
                      {"base_url", extapi::BASE_URL},
                      {"keys", extapi::list_keys()}});
  });

  r.post("/api/extkeys", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req, false);
    std::string name = f.str_or("name", "", {.max_length = 100});
    auto scopes = _scopes(f);
    auto limit = _daily_limit(f);
    f.check();
    // A key created without a scopes field gets "read" alone; an empty list that was sent is
    // passed on as empty.
    res.set_json(Json{{"key", extapi::create_key(name, scopes.value_or(std::vector<std::string>{"read"}), limit)}});
  });

  r.patch("/api/extkeys/{key_id}", [](http::Request& req, http::Response& res) {
    long long id = http::path_int(req, "key_id");
    auto f = http::Fields::body(req, false);
    // Name, scopes and daily limit stay empty optionals when not sent, so update_key can tell them
    // from values to set. Reset is a plain flag, false by default.
    extapi::KeyChange change;
    change.name = f.opt_str("name", {.max_length = 100});
    change.scopes = _scopes(f);
    change.daily_limit = _daily_limit(f);
    change.reset = f.bool_or("reset", false);
    f.check();
    res.set_json(Json{{"key", extapi::update_key(id, change)}});
  });

  r.del("/api/extkeys/{key_id}", [](http::Request& req, http::Response& res) {
    // The result tells the page which of two outcomes the delete had.
    bool purged = extapi::delete_key(http::path_int(req, "key_id"));
    res.set_json(Json{{"ok", true}, {"purged", purged}});
  });

  r.post("/api/extkeys/enabled", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req);
    auto enabled = f.opt_bool("enabled");
    if (!f.has("enabled")) f.fail("enabled", "Field required", "missing");
    auto log = f.opt_bool("log_enabled");
    f.check();
    // The log switch is passed as an optional, so a request without it differs from one that turns
    // logging off.
    extapi::set_enabled(enabled.value_or(false), log);
    // The state is read back rather than echoed from the request.
    res.set_json(Json{{"ok", true}, {"enabled", extapi::api_enabled()}});
  });

  r.get("/api/extkeys/calls", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::query(req);
    long long limit = f.int_or("limit", 100);
    f.check();
    res.set_json(Json{{"calls", extapi::list_calls(limit)}});
  });
}

}  // namespace velmo::api
