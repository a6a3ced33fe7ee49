// External API key texts, their hashes and their scrubbing from logged text.
#include "security/api_key.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "security/cipher.hpp"

namespace velmo::security {
namespace {

// Makes API keys, hashes them and masks them in text. The token part is the key length less the
// prefix, 38 - 6 = 32 characters, and both making and masking rely on that number, so changing the
// prefix or length affects both.
constexpr size_t TOKEN_CHARS = API_KEY_LENGTH - API_KEY_PREFIX.size();

bool _url_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string make_api_key() {
  // 24 bytes are 32 base64 characters without padding; the URL-safe alphabet
  // swaps '+' and '/' for '-' and '_'.
  std::string token = base64_encode(random_bytes(24));
  for (char& c : token) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  // Stops a key of the wrong length from going out if the byte count above and API_KEY_LENGTH ever
  // disagree.
  if (token.size() != TOKEN_CHARS) throw std::logic_error("unexpected key token length");
  return std::string(API_KEY_PREFIX) + token;
}

// No salt goes in, so the same key gives the same 64 characters each time.
std::string api_key_hash(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static const char* HEX = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0xf];
  }
  return out;
}

std::string redact_api_keys(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(API_KEY_PREFIX, pos);
    if (hit == std::string_view::npos) break;
    size_t end = hit + API_KEY_PREFIX.size();
    size_t run = 0;
    while (end + run < text.size() && _url_safe(text[end + run])) ++run;
    out.append(text.substr(pos, end - pos));
    // A run longer than 32 is masked whole, leaving no tail behind. After a shorter run only the
    // prefix has been copied, and the search resumes right behind it, so the loop moves forward
    // either way.
    if (run >= TOKEN_CHARS) {
      out += "***";
      pos = end + run;
    } else {
      pos = end;
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace velmo::security
