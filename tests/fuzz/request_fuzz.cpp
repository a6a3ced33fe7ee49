// Fuzzes what a request brings from outside before any handler logic: the body
// reader with typed fields, route matching and the local-source guard.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/local_guard.hpp"
#include "http/errors.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "util/text.hpp"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  http::Request req;
  req.method = "PUT";
  req.path = "/api/settings";
  req.body = input;
  auto f = http::Fields::body(req);
  f.opt_int("poll_interval_minutes", {.ge = 1, .le = 60});
  f.opt_str("digest_time", {.max_length = 64});
  f.opt_bool("allow_remote_images");
  f.opt_object("notify_types");
  f.opt_int_list("ids");
  f.opt_number("ratio");
  try {
    f.check();
  } catch (const http::ValidationError&) {
  }

  // The same bytes as a path, a Host and an Origin.
  static http::Router router = [] {
    http::Router r;
    r.get("/api/accounts/{account_id}", [](http::Request&, http::Response&) {});
    r.get("/api/files/{rest:path}", [](http::Request&, http::Response&) {});
    return r;
  }();
  http::Request probe;
  probe.method = "GET";
  probe.path = "/" + input;
  router.match(probe);
  size_t cut = input.find('\n');
  probe.headers = {{"host", input.substr(0, cut)}, {"origin", cut == std::string::npos ? "" : input.substr(cut + 1)}};
  app::local_source_guard(probe, 8720);
  return 0;
}
