// Where the secret store's key lives, and the passphrase that can protect it:
// shown on the settings page so the user knows what a copy of the data
// directory gives away, and the switch to keep the key out of every file.
#include <nlohmann/json.hpp>

#include "api/routers.hpp"
#include "http/validation.hpp"
#include "security/store_key.hpp"
#include "util/config.hpp"

namespace velmo::api {
namespace {

const char* _place_name(security::StoreKeyPlace place) {
  switch (place) {
    case security::StoreKeyPlace::keyring: return "keyring";
    case security::StoreKeyPlace::key_file: return "key_file";
    case security::StoreKeyPlace::passphrase: return "passphrase";
    case security::StoreKeyPlace::none: break;
  }
  return "none";
}

Json _state() {
  auto dir = config::data_dir();
  auto state = security::store_key_state(dir);
  return Json{{"place", _place_name(state.place)},
              {"locked", state.locked},
              {"key_file", state.key_file.string()},
              {"data_dir", dir.string()}};
}

}  // namespace

void register_store_key_routes(http::Router& r, const ApiContext&) {
  r.get("/api/security/store-key", [](http::Request&, http::Response& res) { res.set_json(_state()); });

  r.post("/api/security/store-key/passphrase", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req);
    auto passphrase = f.req_str("passphrase", {.min_length = 8, .max_length = 1024});
    f.check();
    security::set_store_passphrase(config::data_dir(), passphrase);
    res.set_json(_state());
  });

  r.del("/api/security/store-key/passphrase", [](http::Request&, http::Response& res) {
    security::clear_store_passphrase(config::data_dir());
    res.set_json(_state());
  });

  r.post("/api/security/store-key/unlock", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req);
    auto passphrase = f.req_str("passphrase", {.min_length = 1, .max_length = 1024});
    f.check();
    if (!security::unlock_store(config::data_dir(), passphrase)) f.fail("passphrase", "密码短语不正确");
    f.check();
    res.set_json(_state());
  });
}

}  // namespace velmo::api
