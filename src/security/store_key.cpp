// Store key lookup. The key file is consulted first so that a key once written
// there keeps working when the desktop's keyring is not reachable (a start from a
// plain terminal, an SSH session). A key file that cannot be used is kept aside,
// never overwritten: the secrets sealed with it would otherwise be lost for good.
#include "security/store_key.hpp"

#include <libsecret/secret.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "security/cipher.hpp"
#include "security/secret_store.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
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

std::filesystem::path _passphrase_file(const std::filesystem::path& dir) { return dir / "secrets.passphrase"; }

// Keys unlocked with the passphrase in this process, by data directory: the
// only copy of such a key, gone when the process ends.
struct UnlockedKeys {
  std::mutex mutex;
  std::map<std::filesystem::path, std::string> by_dir;
};
UnlockedKeys& _unlocked() {
  static UnlockedKeys keys;
  return keys;
}
std::optional<std::string> _unlocked_key(const std::filesystem::path& dir) {
  auto& keys = _unlocked();
  std::lock_guard lock(keys.mutex);
  auto it = keys.by_dir.find(dir);
  return it == keys.by_dir.end() ? std::nullopt : std::optional<std::string>(it->second);
}
void _remember_unlocked(const std::filesystem::path& dir, std::optional<std::string> key) {
  auto& keys = _unlocked();
  std::lock_guard lock(keys.mutex);
  if (key) {
    keys.by_dir[dir] = *key;
  } else {
    keys.by_dir.erase(dir);
  }
}

bool _passphrase_chosen(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::exists(_passphrase_file(dir), ec);
}

constexpr std::string_view WRAP_CONTEXT = "velmo-store-key";
// scrypt with N = 2^15, r = 8: about 32 MB and a tenth of a second, once per start.
constexpr uint64_t SCRYPT_N = 1u << 15, SCRYPT_R = 8, SCRYPT_P = 1;

std::string _derive(std::string_view passphrase, std::string_view salt, uint64_t n, uint64_t r, uint64_t p) {
  std::string out(KEY_BYTES, '\0');
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), n, r, p, 64ull << 20, reinterpret_cast<unsigned char*>(out.data()), out.size()) != 1) {
    throw std::runtime_error("scrypt failed");
  }
  return out;
}

void _forget_keyring(const std::filesystem::path& dir) {
  if (!_keyring_available()) return;
  GError* error = nullptr;
  secret_password_clear_sync(_schema(), nullptr, &error, "data_dir", dir.c_str(), nullptr);
  if (error) {
    _log().warning("无法从系统钥匙串删除密钥: {}", error->message);
    g_error_free(error);
  }
}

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
  // A chosen passphrase wins over the keyring, which may still hold an old copy
  // it could not forget.
  if (_passphrase_chosen(data_dir)) return _unlocked_key(data_dir);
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
  // Under a passphrase the key exists already; a new one elsewhere would
  // silently end the protection the user chose.
  if (_passphrase_chosen(data_dir)) {
    if (auto key = _unlocked_key(data_dir)) return *key;
    throw KeyUnavailable(true);
  }
  std::string key = random_bytes(KEY_BYTES);
  if (_keyring_store(data_dir, key)) return key;
  fsutil::write_file_atomic(_key_file(data_dir), base64_encode(key), 0600);
  return key;
}

StoreKeyState store_key_state(const std::filesystem::path& data_dir) {
  StoreKeyState state;
  state.key_file = _key_file(data_dir);
  if (store_key_file_exists(data_dir)) {
    state.place = StoreKeyPlace::key_file;
  } else if (_passphrase_chosen(data_dir)) {
    state.place = StoreKeyPlace::passphrase;
    state.locked = !_unlocked_key(data_dir);
  } else if (_keyring_lookup(data_dir)) {
    state.place = StoreKeyPlace::keyring;
  }
  return state;
}

void set_store_passphrase(const std::filesystem::path& data_dir, std::string_view passphrase) {
  if (text::utf8_length(passphrase) < 8) throw Error(ErrorKind::invalid_input, "密码短语至少需要 8 个字符");
  auto key = find_store_key(data_dir);
  if (!key) {
    // Nothing sealed yet (a fresh install): the passphrase protects a new key.
    if (store_key_file_exists(data_dir) || _passphrase_chosen(data_dir)) throw KeyUnavailable(_passphrase_chosen(data_dir));
    // Values sealed with a key out of reach (the keyring) must keep their key.
    auto secrets = fsutil::read_file(data_dir / "secrets.json");
    if (secrets && secrets->find("enc:v1:") != std::string::npos) throw KeyUnavailable();
    key = random_bytes(KEY_BYTES);
  }
  std::string salt = random_bytes(16);
  std::string kek = _derive(passphrase, salt, SCRYPT_N, SCRYPT_R, SCRYPT_P);
  Json file = {{"v", 1},
               {"kdf", "scrypt"},
               {"n", SCRYPT_N},
               {"r", SCRYPT_R},
               {"p", SCRYPT_P},
               {"salt", base64_encode(salt)},
               {"key", seal(kek, *key, WRAP_CONTEXT)}};
  // The sealed key is written and read back before any other copy goes: a
  // crash in between leaves two copies, never none.
  fsutil::write_file_atomic(_passphrase_file(data_dir), dump_json(file) + "\n", 0600);
  _remember_unlocked(data_dir, *key);
  if (!unlock_store(data_dir, passphrase)) throw std::runtime_error("密码短语文件写入后无法读回");
  std::error_code ec;
  std::filesystem::remove(_key_file(data_dir), ec);
  _forget_keyring(data_dir);
  _log().info("密钥改由密码短语保护");
}

bool unlock_store(const std::filesystem::path& data_dir, std::string_view passphrase) {
  auto content = fsutil::read_file(_passphrase_file(data_dir));
  auto file = content ? parse_json(*content) : std::nullopt;
  if (!file || !file->is_object()) return false;
  auto salt = base64_decode(file->value("salt", ""));
  uint64_t n = file->value("n", uint64_t{0}), r = file->value("r", uint64_t{0}), p = file->value("p", uint64_t{0});
  // Parameters come from a file of our own; still, bounded, so a damaged file
  // cannot ask for gigabytes.
  if (!salt || n < 2 || n > (1u << 20) || (n & (n - 1)) != 0 || r < 1 || r > 32 || p < 1 || p > 4) return false;
  auto key = open(_derive(passphrase, *salt, n, r, p), file->value("key", ""), WRAP_CONTEXT);
  if (!key || key->size() != KEY_BYTES) return false;
  _remember_unlocked(data_dir, *key);
  return true;
}

void lock_store(const std::filesystem::path& data_dir) { _remember_unlocked(data_dir, std::nullopt); }

void clear_store_passphrase(const std::filesystem::path& data_dir) {
  if (!_passphrase_chosen(data_dir)) return;
  auto key = _unlocked_key(data_dir);
  if (!key) throw KeyUnavailable(true);
  if (!_keyring_store(data_dir, *key)) fsutil::write_file_atomic(_key_file(data_dir), base64_encode(*key), 0600);
  std::error_code ec;
  std::filesystem::remove(_passphrase_file(data_dir), ec);
  _remember_unlocked(data_dir, std::nullopt);
  _log().info("已取消密码短语，密钥存回{}", store_key_file_exists(data_dir) ? "密钥文件" : "系统钥匙串");
}

}  // namespace velmo::security
