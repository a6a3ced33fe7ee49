// Secret store file handling. A file that cannot be read or parsed counts as
// empty for readers; a writer keeps it aside (secrets.json.corrupt-<time>) before
// writing a new one, so its content is never silently lost. A sealed value that
// does not open with the current key is kept verbatim on rewrite for the same reason.
#include "security/secret_store.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <system_error>

#include "security/cipher.hpp"
#include "security/store_key.hpp"
#include "util/config.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace velmo::security {
namespace {

const log::Logger& _log() {
  static const log::Logger logger("secrets");
  return logger;
}

std::mutex& store_lock() {
  static std::mutex m;  // the secret store's write lock
  return m;
}

enum class FileState { missing, ok, broken };

FileState _read(const std::filesystem::path& path, Json& out) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    out = Json::object();
    return FileState::missing;
  }
  auto content = fsutil::read_file(path);
  if (!content) return FileState::broken;
  auto parsed = parse_json(*content);
  if (!parsed || !parsed->is_object()) return FileState::broken;
  out = std::move(*parsed);
  return FileState::ok;
}

std::optional<std::string> _value(const Json& store, std::string_view key, const std::filesystem::path& dir) {
  auto it = store.find(std::string(key));
  if (it == store.end() || !it->is_string()) return std::nullopt;
  const std::string& raw = it->get_ref<const std::string&>();
  if (!is_sealed(raw)) return raw.empty() ? std::nullopt : std::optional<std::string>(raw);
  auto store_key = find_store_key(dir);
  if (!store_key) throw KeyUnavailable(store_key_state(dir).place == StoreKeyPlace::passphrase);
  auto plain = open(*store_key, raw, key);
  if (!plain || plain->empty()) return std::nullopt;
  return plain;
}

bool _holds_sealed(const Json& store) {
  for (auto it = store.begin(); it != store.end(); ++it) {
    if (it->is_string() && is_sealed(it->get_ref<const std::string&>())) return true;
  }
  return false;
}

std::string _file_stamp() {
  auto stamp = timeutil::format_sql_utc(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  for (char& c : stamp) {
    if (c == ' ' || c == ':') c = '-';
  }
  return stamp;
}

// The key for sealing in this write, or nothing when the write needs none
// (deletions). Never replaces a key that sealed values still depend on.
std::optional<std::string> _key_for_write(const std::filesystem::path& dir, const std::filesystem::path& path,
                                          Json& store, bool sealing) {
  if (auto key = find_store_key(dir)) return key;
  if (!_holds_sealed(store)) return sealing ? std::optional<std::string>(create_store_key(dir)) : std::nullopt;
  if (!store_key_file_exists(dir)) {
    // Most likely the keyring is merely out of reach (no session bus, locked),
    // or the user has not entered the passphrase yet.
    if (sealing) throw KeyUnavailable(store_key_state(dir).place == StoreKeyPlace::passphrase);
    return std::nullopt;
  }
  if (!sealing) return std::nullopt;
  // The key file is there but broken: keep it and the values it sealed side
  // by side, then go on with a new key for the values that can still be read.
  auto stamp = set_aside_key_file(dir);
  auto copy = path.string() + ".corrupt-key-" + (stamp ? *stamp : _file_stamp());
  fsutil::write_file_atomic(copy, store.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n",
                            0600);
  _log().error("无法使用的密钥所保护的凭证已另存为 {}", copy);
  Json kept = Json::object();
  for (auto it = store.begin(); it != store.end(); ++it) {
    if (!(it->is_string() && is_sealed(it->get_ref<const std::string&>()))) kept[it.key()] = *it;
  }
  store = std::move(kept);
  return create_store_key(dir);
}

}  // namespace

KeyUnavailable::KeyUnavailable(bool locked)
    : Error(locked ? ErrorKind::not_configured : ErrorKind::upstream_failure,
            locked ? "密钥库已锁定：请在 设置-通用 中输入密码短语解锁。已保存的凭证均未改动"
                   : "密钥不可用：无法访问保护已保存凭证的密钥（系统钥匙串当前无法连接）。已保存的凭证均未改动，"
                     "请在可以访问系统钥匙串的会话中重试") {}

std::optional<std::string> get_secret(std::string_view key) {
  auto dir = config::data_dir();
  Json store;
  if (_read(dir / "secrets.json", store) != FileState::ok) return std::nullopt;
  return _value(store, key, dir);
}

bool has_secret(std::string_view key) {
  try {
    return get_secret(key).has_value();
  } catch (const KeyUnavailable&) {
    return true;
  }
}

std::vector<std::string> secret_keys() {
  Json store;
  std::vector<std::string> keys;
  if (_read(config::secrets_path(), store) != FileState::ok) return keys;
  for (auto it = store.begin(); it != store.end(); ++it) keys.push_back(it.key());
  return keys;
}

void set_secret(std::string_view key, std::string_view value) {
  std::lock_guard lock(store_lock());
  auto dir = config::data_dir();
  auto path = dir / "secrets.json";
  Json store;
  if (_read(path, store) == FileState::broken) {
    std::error_code ec;
    auto aside = path.string() + ".corrupt-" + _file_stamp();
    std::filesystem::rename(path, aside, ec);
    if (ec) throw std::system_error(ec, "无法保留损坏的密钥文件");
    _log().error("secrets.json 无法读取或解析，已另存为 {} 并新建", aside);
    store = Json::object();
  }
  // A deletion needs no key: legacy plain values then stay plain until a later write.
  std::optional<std::string> store_key = _key_for_write(dir, path, store, !value.empty());
  Json out = Json::object();
  for (auto it = store.begin(); it != store.end(); ++it) {
    if (it.key() == key) continue;
    if (it->is_string() && !is_sealed(it->get_ref<const std::string&>())) {
      const std::string& plain = it->get_ref<const std::string&>();
      if (plain.empty()) continue;
      out[it.key()] = store_key ? Json(seal(*store_key, plain, it.key())) : Json(plain);  // legacy plain value
    } else {
      out[it.key()] = *it;
    }
  }
  if (!value.empty()) {
    // Keep the key's place in the file when it already existed.
    Json ordered = Json::object();
    bool placed = false;
    for (auto it = store.begin(); it != store.end(); ++it) {
      if (it.key() == key) {
        ordered[it.key()] = seal(*store_key, value, key);
        placed = true;
      } else if (out.contains(it.key())) {
        ordered[it.key()] = out[it.key()];
      }
    }
    if (!placed) ordered[std::string(key)] = seal(*store_key, value, key);
    out = std::move(ordered);
  }
  fsutil::write_file_atomic(path, out.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n", 0600);
}

}  // namespace velmo::security
