// File hashing through OpenSSL's EVP interface.
#include "update/digest.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

#include "util/text.hpp"

namespace velmo::update {

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The deleter frees the context on each of the early returns below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> block(1u << 20);
  // The last, short read sets the stream's end flag but still reports its bytes through gcount, so
  // the tail is hashed before the loop ends. A file of 2.5 MiB gives blocks of 1, 1 and 0.5 MiB.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    auto got = in.gcount();
    if (got > 0 && EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(got)) != 1) return std::nullopt;
  }
  // Reaching the end is normal here; a bad stream means a read error, and the digest would cover
  // only part of the file.
  if (in.bad()) return std::nullopt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xa7 becomes "a7", and the 32 bytes of SHA-256 become 64
    // characters.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xf];
  }
  return out;
}

std::optional<std::string> verify_digest(const std::filesystem::path& path, const std::string& digest) {
  if (digest.rfind("sha256:", 0) != 0) return std::string("缺少校验和，拒绝落位");
  std::string expected = text::lower_ascii(text::trim(std::string_view(digest).substr(digest.find(':') + 1)));
  auto actual = sha256_file_hex(path);
  // A file that cannot be read and a bare "sha256:" are refused just like a wrong digest.
  if (!actual || expected.empty() || *actual != expected) return std::string("SHA256 校验不匹配");
  return std::nullopt;
}

}  // namespace velmo::update
