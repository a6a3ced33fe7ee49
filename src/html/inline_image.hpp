// Inline (cid:) images as data URLs. Internal to the mail HTML module.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::html {

// "data:<type>;base64,<standard Base64 of the file>" with "image/png" for an
// empty type; nothing when the file cannot be read, holds more than
// MAX_INLINE_IMAGE_BYTES or changes size while it is read.
std::optional<std::string> inline_image_data_url(const std::filesystem::path& file, std::string_view mime_type);

}  // namespace velmo::html
