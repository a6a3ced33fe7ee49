// Store key lookup. The key file is consulted first so that a key once written
// there keeps working when the desktop's keyring is not reachable (a start from a
// plain terminal, an SSH session). A key file that cannot be used is kept aside,
// never overwritten: the secrets sealed with it would otherwise be lost for good.
#include "security/store_key.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "security/cipher.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::security {
namespace {

const log::Logger& _log() {
  static const log::Logger logger("secrets");
  return logger;
}

const SecretSchema* _schema() {
  static const SecretSchema schema = {
      "org.velmo.SecretStoreKey",
      SECRET_SCHEMA_NONE,
      {{"data_dir", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Only a desktop session has a Secret Service; without a session bus, libsecret
// would try to autolaunch D-Bus and fail slowly.
bool _keyring_available() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus;
}

std::optional<std::string> _decode_key(std::string_view text) {
  auto raw = base64_decode(text::trim(text));
  if (!raw || raw->size() != KEY_BYTES) return std::nullopt;
  return raw;
}

std::optional<std::string> _keyring_lookup(const std::filesystem::path& dir) {
  if (!_keyring_available()) return std::nullopt;
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(_schema(), nullptr, &error, "data_dir", dir.c_str(), nullptr);
  if (error) {
    _log().warning("系统钥匙串不可用: {}", error->message);
    g_error_free(error);
    return std::nullopt;
  }
  if (!value) return std::nullopt;
  auto key = _decode_key(value);
  secret_password_free(value);
  return key;
}

bool _keyring_store(const std::filesystem::path& dir, const std::string& key) {
  if (!_keyring_available()) return false;
  GError* error = nullptr;
  std::string encoded = base64_encode(key);
  gboolean ok = secret_password_store_sync(_schema(), SECRET_COLLECTION_DEFAULT, "Velmo 密钥库", encoded.c_str(),
                                           nullptr, &error, "data_dir", dir.c_str(), nullptr);
  if (error) {
    _log().warning("无法写入系统钥匙串: {}", error->message);
    g_error_free(error);
    return false;
  }
  return ok && _keyring_lookup(dir) == key;
}

std::filesystem::path _key_file(const std::filesystem::path& dir) { return dir / "secrets.key"; }

std::string _stamp() {
  auto now = std::chrono::system_clock::now();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

}  // namespace

std::optional<std::string> find_store_key(const std::filesystem::path& data_dir) {
  std::error_code ec;
  auto file = _key_file(data_dir);
  if (std::filesystem::exists(file, ec)) {
    if (auto content = fsutil::read_file(file)) {
      if (auto key = _decode_key(*content)) return key;
    }
    return std::nullopt;
  }
  return _keyring_lookup(data_dir);
}

bool store_key_file_exists(const std::filesystem::path& data_dir) {
  std::error_code ec;
  return std::filesystem::exists(_key_file(data_dir), ec);
}

std::optional<std::string> set_aside_key_file(const std::filesystem::path& data_dir) {
  auto file = _key_file(data_dir);
  if (!store_key_file_exists(data_dir)) return std::nullopt;
  std::string stamp = _stamp();
  auto aside = file.string() + ".corrupt-" + stamp;
  std::error_code ec;
  std::filesystem::rename(file, aside, ec);
  if (ec) throw std::system_error(ec, "无法保留无法使用的密钥文件");
  _log().error("密钥文件无法使用，已另存为 {}", aside);
  return stamp;
}

std::string create_store_key(const std::filesystem::path& data_dir) {
  std::string key = random_bytes(KEY_BYTES);
  if (_keyring_store(data_dir, key)) return key;
  fsutil::write_file_atomic(_key_file(data_dir), base64_encode(key), 0600);
  return key;
}

}  // namespace velmo::security
