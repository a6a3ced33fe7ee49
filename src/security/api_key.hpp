// Keys of the external API. A key is "velmo_" and 32 URL-safe characters made
// from 24 random bytes, 38 characters in all. It is shown to the user once;
// the database keeps only the lower-case hex SHA-256 of its bytes, so a copy of
// the database does not let anyone call the API.
//
// Key-shaped text is also scrubbed from what the service writes about a
// request (access log, call log), so a key pasted into a URL by mistake does
// not end up on disk in clear.
#pragma once
#include <string>
#include <string_view>

namespace velmo::security {

inline constexpr std::string_view API_KEY_PREFIX = "velmo_";
inline constexpr size_t API_KEY_LENGTH = 38;

// A fresh key text from the operating system's CSPRNG.
std::string make_api_key();
// Lower-case hex SHA-256 of the key's bytes.
std::string api_key_hash(std::string_view key);
// `text` with every key-shaped run ("velmo_" and 32 URL-safe characters)
// replaced by "velmo_***".
std::string redact_api_keys(std::string_view text);

}  // namespace velmo::security
