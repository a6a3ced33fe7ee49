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
  if (!store_key) return std::nullopt;
  auto plain = open(*store_key, raw, key);
  if (!plain || plain->empty()) return std::nullopt;
  return plain;
}

}  // namespace

std::optional<std::string> get_secret(std::string_view key) {
  auto dir = config::data_dir();
  Json store;
  if (_read(dir / "secrets.json", store) != FileState::ok) return std::nullopt;
  return _value(store, key, dir);
}

bool has_secret(std::string_view key) { return get_secret(key).has_value(); }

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
    auto stamp = timeutil::format_sql_utc(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    for (char& c : stamp) {
      if (c == ' ' || c == ':') c = '-';
    }
    auto aside = path.string() + ".corrupt-" + stamp;
    std::filesystem::rename(path, aside, ec);
    if (ec) throw std::system_error(ec, "无法保留损坏的密钥文件");
    _log().error("secrets.json 无法读取或解析，已另存为 {} 并新建", aside);
    store = Json::object();
  }
  std::string store_key = find_or_create_store_key(dir);
  Json out = Json::object();
  for (auto it = store.begin(); it != store.end(); ++it) {
    if (it.key() == key) continue;
    if (it->is_string() && !is_sealed(it->get_ref<const std::string&>())) {
      const std::string& plain = it->get_ref<const std::string&>();
      if (!plain.empty()) out[it.key()] = seal(store_key, plain, it.key());  // legacy plain value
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
        ordered[it.key()] = seal(store_key, value, key);
        placed = true;
      } else if (out.contains(it.key())) {
        ordered[it.key()] = out[it.key()];
      }
    }
    if (!placed) ordered[std::string(key)] = seal(store_key, value, key);
    out = std::move(ordered);
  }
  fsutil::write_file_atomic(path, out.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n", 0600);
}

}  // namespace velmo::security
