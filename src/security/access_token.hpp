// The access token that keeps other local users and programs out of the
// internal API. Loopback alone admits every account on the machine; the token
// lives in an owner-only file in the data directory, so only the user's own
// processes can read it. A new one is made at every start of the service and
// on demand, which ends every session and signed address made from the old.
// Scripts of the same user read the file anew and send the token as a cookie
// or an X-Velmo-Token header.
//
// The browser never holds the token, and holds nothing a browser sends on its
// own (a cookie would go to every port of 127.0.0.1). What is derived from the
// token never reveals it:
//  - a launch ticket: expiry, nonce and a MAC over both; redeemable once, for
//  - a session secret: a nonce and its MAC, kept by the tab and sent as the
//    X-Velmo-Session header by the page's own script;
//  - a signed address: a MAC over one path and an expiry, for what the page
//    loads by URL (an attachment in a new tab, an image), good for minutes;
//  - an instance proof: a MAC over the challenger's nonce and the port the
//    answering process listens on, so a stranger on the port cannot relay the
//    question to the real instance on another port and pass the answer back.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::security {

inline constexpr const char* ACCESS_TOKEN_FILE = "access-token";
// Scripts send the token in a cookie whose name starts with this (older
// browsers' cookies had the port after it), or in the token header.
inline constexpr const char* ACCESS_COOKIE_PREFIX = "velmo_token";
inline constexpr const char* TOKEN_HEADER = "x-velmo-token";
inline constexpr const char* SESSION_HEADER = "x-velmo-session";
// Where the page keeps its session secret (sessionStorage, per tab).
inline constexpr const char* SESSION_STORAGE_KEY = "velmo-session";
// How long a signed address stays good.
inline constexpr std::chrono::seconds SIGNED_URL_LIFETIME{300};

// Reads the token from <dir>/access-token, or creates it (32 random bytes,
// hex, mode 0600). A file that is malformed, not a regular file, not owned by
// this user or readable by others is replaced: a token others could read is
// no secret. Throws std::system_error when the file cannot be written.
std::string load_or_create_access_token(const std::filesystem::path& dir);
// The token in <dir>/access-token when the file is sound (as above); nothing otherwise.
std::optional<std::string> read_access_token(const std::filesystem::path& dir);
// A new token, written atomically to <dir>/access-token (0600). Throws std::system_error.
std::string create_access_token(const std::filesystem::path& dir);

// Compares in time independent of where the texts differ.
bool same_secret(std::string_view a, std::string_view b);

// True when a Cookie header carries the token under a name with the prefix.
bool cookie_carries_token(std::string_view cookie_header, std::string_view token);

std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// "<expiry>.<nonce>.<mac>", valid for `lifetime` and for one redemption.
std::string make_launch_ticket(std::string_view token, std::chrono::seconds lifetime = std::chrono::minutes(10));
// True once per valid, unexpired ticket; the nonce is remembered until it expires.
bool redeem_launch_ticket(std::string_view token, std::string_view ticket);

// "<nonce>.<mac>": valid for as long as the token is.
std::string make_session_secret(std::string_view token);
bool valid_session_secret(std::string_view token, std::string_view secret);

// The query that makes `path` loadable without a header for `lifetime`:
// "exp=<unix time>&sig=<mac>".
std::string sign_path(std::string_view token, std::string_view path,
                      std::chrono::seconds lifetime = SIGNED_URL_LIFETIME);
bool valid_path_signature(std::string_view token, std::string_view path, std::string_view expiry,
                          std::string_view signature);

std::string instance_proof(std::string_view token, std::string_view nonce, int port);

}  // namespace velmo::security
