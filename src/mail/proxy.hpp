// Mail connections follow the operating system's proxy, as a browser does: the
// system proxy is read again for every connection (a proxy tool that changes its
// port needs nothing here), and loopback servers (local bridges) are always
// reached directly. The proxy is applied per connection by the code that opens
// the socket, never process-wide.
//
// Stateless; safe from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "mail/socket.hpp"

namespace velmo::mail {

enum class ProxyType { socks5, socks4, http };

// The result of parsing a proxy URL.
struct ProxySettings {
  ProxyType type = ProxyType::socks5;
  std::string host;
  int port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// "::1", "0.0.0.0", "127.0.0.1", "localhost" (brackets removed, case ignored).
bool is_local_host(std::string_view host);

// Nothing for blank text. Throws ArgumentError with the user-facing message for
// an unsupported scheme, a missing host or a bad port. socks5/socks5h/socks4
// default to port 1080, http to 8080. User name and password are percent-decoded.
std::optional<ProxySettings> parse_proxy_url(std::string_view raw);

// The system proxy URL (see proxy_system.hpp), or nothing.
std::optional<std::string> detect_system_proxy();
// The URL actually used: the detected system proxy.
std::optional<std::string> effective_proxy_url();
// Proxy settings for the next mail connection; nothing means direct (also when
// the system proxy URL does not parse).
std::optional<ProxySettings> resolve_proxy();
// The proxy URL for the HTTP client (OAuth token exchange), or nothing.
std::optional<std::string> http_proxy_arg();

// The URL with the password of its user part replaced by "***", for showing.
std::string redact_proxy_url(std::string_view url);

// A connected TCP socket to host:port: direct when there is no proxy or the
// host is local, otherwise tunnelled through the proxy with the proxy resolving
// the name. Each wait is bounded by `timeout`. Throws NetworkError (ProxyError
// when the proxy refuses).
Socket connect_socket(const std::string& host, int port, Millis timeout, const std::optional<ProxySettings>& proxy);

// The tunnel alone, whatever the host: connects to the proxy and asks it for
// host:port (SOCKS5 with RFC 1929 user/password, SOCKS4/4a, HTTP CONNECT with
// Basic authentication).
Socket open_tunnel(const ProxySettings& proxy, const std::string& host, int port, Millis timeout);

// The settings as a URL for libcurl ("socks5h://", "socks4a://" or "socks4://",
// "http://"), without credentials (passed separately).
std::string curl_proxy_url(const ProxySettings& proxy, std::string_view target_host);

}  // namespace velmo::mail
