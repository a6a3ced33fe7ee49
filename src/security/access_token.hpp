// The per-installation access token that keeps other local users and programs
// out of the internal API. Loopback alone admits every account on the machine;
// the token lives in an owner-only file in the data directory, so only the
// user's own processes can read it. The browser receives it once, as an
// HttpOnly SameSite=Strict cookie, from a one-time launch ticket the launcher
// puts in the URL it opens; scripts of the same user read the file and send
// the cookie themselves.
//
// Two derived values never reveal the token:
//  - a launch ticket: expiry, nonce and a MAC over both; redeemable once;
//  - an instance proof: a MAC over the challenger's nonce and the port the
//    answering process listens on, so a stranger on the port cannot relay the
//    question to the real instance on another port and pass the answer back.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmo::security {

inline constexpr const char* ACCESS_TOKEN_FILE = "access-token";
// Cookie names start with this; the service's port follows, since browsers
// share cookies between the ports of one host.
inline constexpr const char* ACCESS_COOKIE_PREFIX = "velmo_token";

// Reads the token from <dir>/access-token, or creates it (32 random bytes,
// hex, mode 0600). A file that is malformed, not a regular file, not owned by
// this user or readable by others is replaced: a token others could read is
// no secret. Throws std::system_error when the file cannot be written.
std::string load_or_create_access_token(const std::filesystem::path& dir);

// Compares in time independent of where the texts differ.
bool same_secret(std::string_view a, std::string_view b);

// True when a Cookie header carries the token under a name with the prefix.
bool cookie_carries_token(std::string_view cookie_header, std::string_view token);

std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// "<expiry>.<nonce>.<mac>", valid for `lifetime` and for one redemption.
std::string make_launch_ticket(std::string_view token, std::chrono::seconds lifetime = std::chrono::minutes(10));
// True once per valid, unexpired ticket; the nonce is remembered until it expires.
bool redeem_launch_ticket(std::string_view token, std::string_view ticket);

std::string instance_proof(std::string_view token, std::string_view nonce, int port);

}  // namespace velmo::security
