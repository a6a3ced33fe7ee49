// AES-256-GCM through OpenSSL's EVP interface.
#include "security/cipher.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace velmo::security {
namespace {

// Encrypts texts with AES-256-GCM into a printable form and opens them again. The sealed form is
// the prefix followed by the base64 of nonce, ciphertext and tag, and open cuts it apart by those
// fixed sizes, so seal and open must change together. Sealing throws on failure, while opening
// returns nothing. The random and base64 helpers used here also serve as building blocks on their
// own.
constexpr std::string_view PREFIX = "enc:v1:";
constexpr size_t NONCE = 12;
constexpr size_t TAG = 16;

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* _u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // Zero bytes give an empty string without asking the generator.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random source unavailable");
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // The extra byte holds the terminating NUL that EVP_EncodeBlock writes. For 24 bytes the buffer
  // is 4 * 8 + 1 = 33, and the resize leaves 32.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), _u(bytes), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * text.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), _u(text), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "QQ==" decodes
  // to 3 bytes, less 2, which leaves "A".
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Looks at the prefix only; a value that passes may still fail to open.
bool is_sealed(std::string_view value) { return value.substr(0, PREFIX.size()) == PREFIX; }

std::string seal(std::string_view key, std::string_view plaintext, std::string_view associated) {
  if (key.size() != KEY_BYTES) throw std::invalid_argument("bad key size");
  // A fresh nonce for each call, because GCM breaks down when one is reused under the same key.
  // Sealing the same text twice therefore gives different results.
  std::string nonce = random_bytes(NONCE);
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string ct(plaintext.size(), '\0');
  std::string tag(TAG, '\0');
  int len = 0;
  // The order is fixed: cipher, nonce length, key and nonce, associated data, text, tag. The null
  // output marks the associated data, which is authenticated but not stored, so open needs the
  // same value again. `len` ends up as the ciphertext length and places the final call's output.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, _u(key), _u(nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, _u(associated), static_cast<int>(associated.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &len, _u(plaintext),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()) + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG, tag.data()) == 1;
  if (!ok) throw std::runtime_error("encryption failed");
  // Five bytes of plaintext make 12 + 5 + 16 = 33 bytes, 44 characters in base64 and 51 with the
  // prefix.
  return std::string(PREFIX) + base64_encode(nonce + ct + tag);
}

// A wrong key, other associated data, altered text and a malformed value all give the same empty
// result, so callers cannot tell them apart.
std::optional<std::string> open(std::string_view key, std::string_view sealed, std::string_view associated) {
  if (key.size() != KEY_BYTES || !is_sealed(sealed)) return std::nullopt;
  auto raw = base64_decode(sealed.substr(PREFIX.size()));
  // Exactly 28 bytes is allowed: that is a sealed empty text.
  if (!raw || raw->size() < NONCE + TAG) return std::nullopt;
  std::string_view all(*raw);
  std::string_view nonce = all.substr(0, NONCE);
  std::string_view ct = all.substr(NONCE, all.size() - NONCE - TAG);
  std::string tag(all.substr(all.size() - TAG));
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string pt(ct.size(), '\0');
  int len = 0;
  // The tag has to be set before the final call, which is where it is verified.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, _u(key), _u(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, _u(associated), static_cast<int>(associated.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(pt.data()), &len, _u(ct),
                              static_cast<int>(ct.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(pt.data()) + len, &len) == 1;
  // Decrypted bytes are already in `pt` before the tag is verified, so they must not be used
  // unless the whole chain succeeded.
  if (!ok) return std::nullopt;
  return pt;
}

}  // namespace velmo::security
