// Reads an attachment file, bounded, and encodes it as a data URL (RFC 2397)
// with OpenSSL's Base64 encoder.
#include "html/inline_image.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <system_error>

#include "html/mail_html.hpp"

namespace velmo::html {

std::optional<std::string> inline_image_data_url(const std::filesystem::path& file, std::string_view mime_type) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size > MAX_INLINE_IMAGE_BYTES) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than measured, to notice a file that grew in between.
  std::string bytes(static_cast<size_t>(size) + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  auto got = static_cast<size_t>(in.gcount());
  if (got > size) return std::nullopt;
  bytes.resize(got);

  std::string out = "data:";
  out += mime_type.empty() ? std::string_view("image/png") : mime_type;
  out += ";base64,";
  size_t head = out.size();
  out.resize(head + 4 * ((got + 2) / 3) + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + head),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(got));
  out.resize(head + static_cast<size_t>(n));
  return out;
}

}  // namespace velmo::html
