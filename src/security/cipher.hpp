// Authenticated encryption of short secrets: AES-256-GCM with a random 96-bit
// nonce; the associated data binds a value to its key name, so a value moved to
// another key does not decrypt.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmo::security {

inline constexpr size_t KEY_BYTES = 32;

// Random bytes from the operating system's CSPRNG. Throws on failure.
std::string random_bytes(size_t n);

// "enc:v1:" + base64(nonce | ciphertext | tag)
std::string seal(std::string_view key, std::string_view plaintext, std::string_view associated);
// The plaintext, or nothing when the text is not a sealed value for this key.
std::optional<std::string> open(std::string_view key, std::string_view sealed, std::string_view associated);
bool is_sealed(std::string_view value);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmo::security
