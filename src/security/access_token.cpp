// Access token file, launch tickets and the instance proof.
#include "security/access_token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "security/cipher.hpp"
#include "security/private_file.hpp"
#include "util/fs.hpp"

namespace velmo::security {
namespace {

// Keeps one secret token in a file and derives every other credential from it by HMAC-SHA-256.
// Tickets, session secrets, signed paths and instance proofs each put their own word in front of
// the MACed text, so a MAC made for one purpose does not pass for another. Checking recomputes the
// MAC from the presented fields and compares it through same_secret. The one piece of shared state
// is the table of redeemed nonces; the rest depends on the token, the arguments and the clock, so
// replacing the token invalidates all that was derived from it.
constexpr size_t TOKEN_HEX_LENGTH = 64;

std::string _hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would shift to a negative index. Byte 0xA7 gives
  // "a7".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool _is_token(std::string_view text) {
  if (text.size() != TOKEN_HEX_LENGTH) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Redeemed ticket nonces with their expiry, so a ticket works once.
std::mutex g_used_mutex;
// Access only with g_used_mutex held. The table lives in memory and does not survive the process.
std::map<std::string, long long> g_used_nonces;

// Wall-clock Unix seconds, because expiry times are written into texts that are checked later.
long long _now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string _ticket_mac(std::string_view token, std::string_view expiry, std::string_view nonce) {
  return hmac_sha256_hex(token, "launch|" + std::string(expiry) + "|" + std::string(nonce));
}

}  // namespace

std::optional<std::string> read_access_token(const std::filesystem::path& dir) {
  auto file = dir / ACCESS_TOKEN_FILE;
  // lstat does not follow a symbolic link, so a link fails the regular-file test. The mask 077
  // covers all group and other bits: mode 0600 passes, 0640 leaves 040 and is refused.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0) {
    if (auto content = fsutil::read_file(file)) {
      std::string token = *content;
      while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
      if (_is_token(token)) return token;
    }
  }
  return std::nullopt;
}

std::string create_access_token(const std::filesystem::path& dir) {
  std::string token = _hex(random_bytes(TOKEN_HEX_LENGTH / 2));
  write_private_file(dir / ACCESS_TOKEN_FILE, token + "\n");
  return token;
}

std::string load_or_create_access_token(const std::filesystem::path& dir) {
  if (auto token = read_access_token(dir)) return *token;
  return create_access_token(dir);
}

bool same_secret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs equal lengths. The early return reveals only that the lengths differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool cookie_carries_token(std::string_view header, std::string_view token) {
  bool found = false;
  size_t pos = 0;
  // The `<=` lets the loop end cleanly: after the last pair, `end` is the header's size and `pos`
  // becomes one more.
  while (pos <= header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view pair = header.substr(pos, end - pos);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
    auto eq = pair.find('=');
    // Tests for a name that begins with the prefix, so "velmo_token_8080" counts too.
    if (eq != std::string_view::npos && pair.substr(0, eq).rfind(ACCESS_COOKIE_PREFIX, 0) == 0) {
      std::string_view value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // The comparison stands before `||` so that it runs for every matching cookie; several may
      // be present, and one right value is enough.
      found = same_secret(value, token) || found;
    }
    pos = end + 1;
  }
  return found;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length)) {
    throw std::runtime_error("HMAC failed");
  }
  return _hex(std::string_view(reinterpret_cast<const char*>(mac), length));
}

std::string make_launch_ticket(std::string_view token, std::chrono::seconds lifetime) {
  std::string expiry = std::to_string(_now() + lifetime.count());
  std::string nonce = _hex(random_bytes(16));
  // With a ten-digit expiry this is 10 + 1 + 32 + 1 + 64 = 108 characters, well under the 200 that
  // redeeming accepts.
  return expiry + "." + nonce + "." + _ticket_mac(token, expiry, nonce);
}

bool redeem_launch_ticket(std::string_view token, std::string_view ticket) {
  auto first = ticket.find('.');
  // Passes npos on when there is no first dot; npos + 1 would wrap to 0 and search from the start.
  auto second = first == std::string_view::npos ? first : ticket.find('.', first + 1);
  if (second == std::string_view::npos || ticket.size() > 200) return false;
  std::string_view expiry_text = ticket.substr(0, first);
  std::string_view nonce = ticket.substr(first + 1, second - first - 1);
  std::string_view mac = ticket.substr(second + 1);
  // Twelve digits at most keep the sum below far from overflowing; 16 random bytes make a nonce of
  // 32 hex characters.
  if (expiry_text.empty() || expiry_text.size() > 12 || nonce.size() != 32) return false;
  long long expiry = 0;
  for (char c : expiry_text) {
    if (c < '0' || c > '9') return false;
    expiry = expiry * 10 + (c - '0');
  }
  // The MAC is checked before the nonce is recorded, so made-up tickets cannot fill the table.
  if (!same_secret(mac, _ticket_mac(token, expiry_text, nonce))) return false;
  long long now = _now();
  if (expiry < now) return false;
  std::lock_guard lock(g_used_mutex);
  // Drops entries whose expiry has passed; the test above already refuses those tickets, so the
  // table stays small without reopening them.
  std::erase_if(g_used_nonces, [now](const auto& entry) { return entry.second < now; });
  // emplace reports false when the nonce is already there, which makes a second redemption fail.
  return g_used_nonces.emplace(std::string(nonce), expiry).second;
}

std::string make_session_secret(std::string_view token) {
  std::string nonce = _hex(random_bytes(16));
  return nonce + "." + hmac_sha256_hex(token, "session|" + nonce);
}

bool valid_session_secret(std::string_view token, std::string_view secret) {
  auto dot = secret.find('.');
  // A missing dot gives npos, which also differs from 32. An empty token is refused because anyone
  // could compute a MAC under an empty key.
  if (token.empty() || dot != 32 || secret.size() > 200) return false;
  std::string_view nonce = secret.substr(0, dot);
  return same_secret(secret.substr(dot + 1), hmac_sha256_hex(token, "session|" + std::string(nonce)));
}

std::string sign_path(std::string_view token, std::string_view path, std::chrono::seconds lifetime) {
  std::string expiry = std::to_string(_now() + lifetime.count());
  // The path is bound into the MAC but not repeated in the query, so the checker must pass the
  // identical path text.
  return "exp=" + expiry + "&sig=" + hmac_sha256_hex(token, "path|" + expiry + "|" + std::string(path));
}

bool valid_path_signature(std::string_view token, std::string_view path, std::string_view expiry,
                          std::string_view signature) {
  if (token.empty() || expiry.empty() || expiry.size() > 12) return false;
  long long when = 0;
  for (char c : expiry) {
    if (c < '0' || c > '9') return false;
    when = when * 10 + (c - '0');
  }
  // The MAC covers the expiry as text, so changing a digit or adding a leading zero breaks it.
  if (!same_secret(signature, hmac_sha256_hex(token, "path|" + std::string(expiry) + "|" + std::string(path)))) {
    return false;
  }
  return when >= _now();
}

std::string instance_proof(std::string_view token, std::string_view nonce, int port) {
  // The port is all digits, so the first "|" after it ends it, whatever the nonce contains.
  return hmac_sha256_hex(token, "instance|" + std::to_string(port) + "|" + std::string(nonce));
}

}  // namespace velmo::security
