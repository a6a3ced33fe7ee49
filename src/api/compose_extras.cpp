// Compose extras under /api/compose-extras: templates and signatures saved as
// two whole lists, template attachment uploads and deletions, and the three
// conversions the editor uses (Markdown to clean HTML, cleaning, and the
// preview of exactly what sending produces).
#include <nlohmann/json.hpp>

#include "api/routers.hpp"
#include "compose/outbox.hpp"
#include "compose/templates.hpp"
#include "html/mail_html.hpp"
#include "http/uploads.hpp"
#include "http/validation.hpp"
#include "util/error.hpp"

namespace velmo::api {

namespace {

// Turns requests of the compose editor into calls on the compose and html code and answers with
// their results as JSON. Both list routes share one answer shape, so a save returns what the save
// call handed back rather than an echo of the request. The upload route works in a fixed order:
// size already stored, files received within the remaining room, then the files recorded on the
// template. The conversion routes take one text field and store nothing themselves.
Json _extras_json(const compose::ComposeExtras& e) {
  return Json{{"templates", e.templates}, {"signatures", e.signatures}};
}

// The field is checked before the value is returned, so a conversion never starts on a field that
// failed.
std::string _text(http::Request& req, const char* name) {
  auto f = http::Fields::body(req);
  std::string value = f.req_str(name);
  f.check();
  return value;
}

}  // namespace

void register_compose_extras_routes(http::Router& r, const ApiContext&) {
  r.get("/api/compose-extras", [](http::Request&, http::Response& res) {
    res.set_json(_extras_json(compose::get_compose_extras()));
  });

  r.put("/api/compose-extras", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req);
    auto templates = f.opt_list("templates");
    auto signatures = f.opt_list("signatures");
    f.check();
    // A list left out of the body is saved as an empty one, so a client that changes only the
    // signatures must send the templates too.
    res.set_json(_extras_json(compose::save_compose_extras(templates.value_or(Json::array()),
                                                           signatures.value_or(Json::array()))));
  });

  r.post("/api/compose-extras/templates/{template_id}/attachments", [](http::Request& req, http::Response& res) {
    const std::string template_id = http::path_str(req, "template_id");
    // The template must be saved before its files are read off the wire, straight into its folder.
    const long long stored = compose::template_attachment_bytes(template_id);
    // The room left is the limit minus what the template already holds: with a limit of 100 bytes
    // and 30 stored, this request may bring 70.
    http::ReceivedFiles received =
        http::receive_files(req, {compose::template_files_dir(template_id), "files",
                                  compose::MAX_TEMPLATE_ATTACH_BYTES - stored, compose::TEMPLATE_TOO_LARGE});
    std::vector<compose::Upload> uploads;
    for (const auto& f : received.files()) uploads.push_back({f.filename, f.content_type, f.path, f.size});
    res.set_json(Json{{"templates", compose::add_template_attachments(template_id, uploads)}});
  });

  r.del("/api/compose-extras/templates/{template_id}/attachments/{index}", [](http::Request& req, http::Response& res) {
    res.set_json(Json{{"templates", compose::delete_template_attachment(http::path_str(req, "template_id"),
                                                                        http::path_int(req, "index"))}});
  });

  r.post("/api/compose-extras/markdown", [](http::Request& req, http::Response& res) {
    // Cleaning comes last, so HTML that the Markdown step produces goes through the same cleaner
    // as pasted HTML.
    res.set_json(Json{{"html", html::sanitize_outgoing_html(html::markdown_body_html(_text(req, "text")))}});
  });
  r.post("/api/compose-extras/sanitize-html", [](http::Request& req, http::Response& res) {
    res.set_json(Json{{"html", html::sanitize_outgoing_html(_text(req, "html"))}});
  });
  r.post("/api/compose-extras/preview", [](http::Request& req, http::Response& res) {
    res.set_json(Json{{"html", compose::outgoing_html(_text(req, "html"))}});
  });
}

}  // namespace velmo::api
