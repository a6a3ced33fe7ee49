// Proxy URLs, the per-connection proxy decision and the tunnel handshakes:
// SOCKS5 (RFC 1928) with user/password (RFC 1929), SOCKS4 and its 4a extension
// for names, and HTTP CONNECT (RFC 9110 §9.3.6) with Basic authentication.
#include "mail/proxy.hpp"

#include <arpa/inet.h>

#include <cctype>

#include "mail/net_error.hpp"
#include "mail/proxy_system.hpp"
#include "security/cipher.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace velmo::mail {
namespace {

// Turns a proxy URL into settings, decides for each connection whether they apply, and opens the
// socket with the matching handshake. The URL from effective_proxy_url goes through
// parse_proxy_url, which leaves the cutting to _split_url; callers pass the resulting settings to
// connect_socket. That goes straight to local hosts and otherwise calls open_tunnel, which
// connects to the proxy and runs one of three handshakes on the same socket. Each handshake reads
// the proxy's answer exactly to its end, so the next byte on the returned socket belongs to the
// target server. Nothing is remembered between calls.
constexpr size_t MAX_HTTP_PROXY_ANSWER = 16 * 1024;

// Pieces as they stood in the URL: userinfo is still percent-encoded, and port stays text so that
// parse_proxy_url can check it and quote it in its error message.
struct UrlParts {
  std::string scheme;
  std::string userinfo;
  bool has_userinfo = false;
  std::string host;
  std::string port;
};

// Splits like a generic URL parser: a scheme only when the text starts with a
// letter and runs to ':' over scheme characters; the authority after "//".
UrlParts _split_url(std::string_view url) {
  UrlParts out;
  auto colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    bool ok = true;
    for (char c : url.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') ok = false;
    }
    if (ok) {
      out.scheme = text::lower_ascii(url.substr(0, colon));
      url.remove_prefix(colon + 1);
    }
  }
  if (!url.starts_with("//")) return out;
  url.remove_prefix(2);
  std::string_view netloc = url.substr(0, url.find_first_of("/?#"));
  // The last "@" ends the user part, so an unescaped "@" inside a password stays in it:
  // "u:a@b@host" gives userinfo "u:a@b" and host "host". redact_proxy_url has to split the same
  // way, or it would show part of a password.
  auto at = netloc.rfind('@');
  if (at != std::string_view::npos) {
    out.userinfo = std::string(netloc.substr(0, at));
    out.has_userinfo = true;
    netloc.remove_prefix(at + 1);
  }
  // An IPv6 literal has colons of its own, so the port is looked for only after the "]". The host
  // is stored without brackets, and curl_proxy_url puts them back.
  if (netloc.starts_with("[")) {
    auto close = netloc.find(']');
    if (close != std::string_view::npos) {
      out.host = std::string(netloc.substr(1, close - 1));
      std::string_view rest = netloc.substr(close + 1);
      if (rest.starts_with(":")) out.port = std::string(rest.substr(1));
      return out;
    }
  }
  auto pc = netloc.find(':');
  out.host = std::string(netloc.substr(0, pc));
  if (pc != std::string_view::npos) out.port = std::string(netloc.substr(pc + 1));
  out.host = text::lower_ascii(out.host);
  return out;
}

// Works on a part already cut at its delimiters, so a decoded ":" or "@" can't move a boundary. A
// "%" without two hex digits after it is copied as it is: "50%" stays "50%", while "%41" becomes
// "A".
std::string _percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Makes an empty user name or password the same as a missing one, since the handshakes decide on
// authentication by whether username has a value.
std::optional<std::string> _non_empty(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// --- handshakes -------------------------------------------------------------

std::string _socks5_reply_text(unsigned char code) {
  switch (code) {
    case 1: return "general failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "error " + std::to_string(code);
  }
}

// Runs up to three exchanges in fixed order: method choice, user name and password if the proxy
// picks them, then the connect request. Any refusal or malformed answer throws ProxyError, after
// which the socket is in mid-handshake and can't be used as a tunnel.
void _socks5(Socket& s, const ProxySettings& p, const std::string& host, int port, Millis timeout) {
  bool with_auth = p.username.has_value();
  // Offers "no authentication" (0), and user/password (2) only when there is a user name. The
  // explicit lengths are needed because the messages contain zero bytes, at which a plain C string
  // would end.
  std::string hello = with_auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  s.write_all(hello, timeout);
  unsigned char choice[2];
  s.read_exact(reinterpret_cast<char*>(choice), 2, timeout);
  if (choice[0] != 5) throw ProxyError("SOCKS5 proxy: unexpected answer");
  if (choice[1] == 0xff) throw ProxyError("SOCKS5 proxy: no acceptable authentication method");
  if (choice[1] == 2) {
    if (!with_auth) throw ProxyError("SOCKS5 proxy: asks for a user name");
    const std::string& user = *p.username;
    std::string pass = p.password.value_or("");
    // Each length travels in a single byte, so 256 would be sent as 0 and the proxy would misread
    // everything after it.
    if (user.size() > 255 || pass.size() > 255) throw ProxyError("SOCKS5 proxy: user name or password too long");
    std::string req;
    req.push_back('\x01');
    req.push_back(static_cast<char>(user.size()));
    req += user;
    req.push_back(static_cast<char>(pass.size()));
    req += pass;
    s.write_all(req, timeout);
    unsigned char status[2];
    s.read_exact(reinterpret_cast<char*>(status), 2, timeout);
    if (status[1] != 0) throw ProxyError("SOCKS5 proxy rejected the user name or password");
  } else if (choice[1] != 0) {
    throw ProxyError("SOCKS5 proxy: unsupported authentication method");
  }

  std::string req("\x05\x01\x00", 3);
  std::string name(strip_brackets(host));
  unsigned char addr[16];
  // Literal addresses go in binary form, 4 or 16 bytes, and anything inet_pton doesn't accept is
  // treated as a name. Brackets are stripped first because inet_pton refuses "[::1]".
  if (::inet_pton(AF_INET, name.c_str(), addr) == 1) {
    req.push_back('\x01');
    req.append(reinterpret_cast<char*>(addr), 4);
  } else if (::inet_pton(AF_INET6, name.c_str(), addr) == 1) {
    req.push_back('\x04');
    req.append(reinterpret_cast<char*>(addr), 16);
  } else {
    // The proxy resolves the name: local DNS answers are never used.
    if (name.size() > 255) throw ProxyError("SOCKS5 proxy: host name too long");
    req.push_back('\x03');
    req.push_back(static_cast<char>(name.size()));
    req += name;
  }
  // Port in network byte order, high byte first: 993 is 0x03E1 and goes out as 03 E1.
  req.push_back(static_cast<char>((port >> 8) & 0xff));
  req.push_back(static_cast<char>(port & 0xff));
  s.write_all(req, timeout);

  unsigned char head[4];
  s.read_exact(reinterpret_cast<char*>(head), 4, timeout);
  if (head[0] != 5) throw ProxyError("SOCKS5 proxy: unexpected answer");
  if (head[1] != 0) throw ProxyError("SOCKS5 proxy: " + _socks5_reply_text(head[1]));
  // The success reply also carries a bound address whose size depends on its type. Its value isn't
  // used, but it must be read off the socket, or its bytes would look like the start of the mail
  // server's greeting.
  size_t rest;
  switch (head[3]) {
    case 1: rest = 4; break;
    case 4: rest = 16; break;
    case 3: {
      unsigned char len;
      s.read_exact(reinterpret_cast<char*>(&len), 1, timeout);
      rest = len;
      break;
    }
    default: throw ProxyError("SOCKS5 proxy: unexpected address type");
  }
  // Large enough for the longest case: a 255-byte name plus the two port bytes makes 257.
  char skip[258];
  s.read_exact(skip, rest + 2, timeout);
}

// Sends one request and reads one fixed 8-byte answer. The protocol has a user field but no
// password, so p.password is not sent.
void _socks4(Socket& s, const ProxySettings& p, const std::string& host, int port, Millis timeout) {
  std::string name(strip_brackets(host));
  std::string req("\x04\x01", 2);
  req.push_back(static_cast<char>((port >> 8) & 0xff));
  req.push_back(static_cast<char>(port & 0xff));
  unsigned char addr[16];
  bool by_name = false;
  if (::inet_pton(AF_INET, name.c_str(), addr) == 1) {
    req.append(reinterpret_cast<char*>(addr), 4);
  } else if (::inet_pton(AF_INET6, name.c_str(), addr) == 1) {
    throw ProxyError("SOCKS4 proxy cannot reach IPv6 addresses");
  } else {
    // An address of the form 0.0.0.x with x not zero tells the proxy that the host name follows
    // the user field.
    req.append("\x00\x00\x00\x01", 4);  // SOCKS4a: the proxy resolves the name
    by_name = true;
  }
  req += p.username.value_or("");
  // The terminator is required even with no user name, as the proxy finds the end of the field by
  // it.
  req.push_back('\0');
  if (by_name) {
    req += name;
    req.push_back('\0');
  }
  s.write_all(req, timeout);
  unsigned char answer[8];
  s.read_exact(reinterpret_cast<char*>(answer), 8, timeout);
  // 90 means the request was granted; the other codes are refusals and are shown by number.
  if (answer[1] != 90) {
    throw ProxyError("SOCKS4 proxy refused the connection (" + std::to_string(answer[1]) + ")");
  }
}

void _http_connect(Socket& s, const ProxySettings& p, const std::string& host, int port, Millis timeout) {
  std::string name(strip_brackets(host));
  // An IPv6 address needs brackets again here, so that its colons aren't taken for the port
  // separator: "::1" and 993 give "[::1]:993".
  std::string authority = (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" + std::to_string(port);
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (p.username) {
    req += "Proxy-Authorization: Basic " + security::base64_encode(*p.username + ":" + p.password.value_or("")) + "\r\n";
  }
  req += "\r\n";
  s.write_all(req, timeout);
  // Read the answer byte by byte so nothing after its blank line is consumed:
  // a plain-text server may speak first through the tunnel.
  std::string answer;
  // Bare line feeds are accepted as well as CRLF. The size limit stops a proxy that never sends
  // the blank line from growing the answer without end.
  while (!answer.ends_with("\r\n\r\n") && !answer.ends_with("\n\n")) {
    if (answer.size() >= MAX_HTTP_PROXY_ANSWER) throw ProxyError("HTTP proxy: answer too long");
    char c;
    s.read_exact(&c, 1, timeout);
    answer.push_back(c);
  }
  std::string_view status_line = std::string_view(answer).substr(0, answer.find_first_of("\r\n"));
  auto sp = status_line.find(' ');
  // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives "200". With no space
  // the code is empty and the length test below rejects the answer.
  std::string_view code = sp == std::string_view::npos ? "" : status_line.substr(sp + 1, 3);
  if (!status_line.starts_with("HTTP/") || code.size() != 3) throw ProxyError("HTTP proxy: unexpected answer");
  // Any 2xx means the tunnel is open, not just 200.
  if (code[0] == '2') return;
  if (code == "407") throw ProxyError("HTTP proxy requires authentication (407)");
  throw ProxyError("HTTP proxy refused CONNECT: " + text::to_valid_utf8(status_line));
}

}  // namespace

bool is_local_host(std::string_view host) {
  // Trimming comes before the bracket removal so that " [::1] " is still recognised as "::1".
  std::string h = text::lower_ascii(strip_brackets(text::trim(host)));
  return h == "::1" || h == "0.0.0.0" || h == "127.0.0.1" || h == "localhost";
}

std::optional<ProxySettings> parse_proxy_url(std::string_view raw) {
  std::string_view url = text::trim(raw);
  if (url.empty()) return std::nullopt;
  UrlParts parts = _split_url(url);
  ProxySettings out;
  int default_port;
  if (parts.scheme == "socks5" || parts.scheme == "socks5h") {
    out.type = ProxyType::socks5;
    default_port = 1080;
  } else if (parts.scheme == "socks4") {
    out.type = ProxyType::socks4;
    default_port = 1080;
  } else if (parts.scheme == "http") {
    out.type = ProxyType::http;
    default_port = 8080;
  } else {
    std::string shown = parts.scheme.empty() ? "(空)" : text::to_valid_utf8(parts.scheme);
    throw ArgumentError("代理协议不支持：" + shown + "，需为 socks5:// socks4:// 或 http://");
  }
  if (parts.host.empty()) throw ArgumentError("代理地址缺少主机名，形如 socks5://127.0.0.1:7890");
  out.host = parts.host;
  out.port = default_port;
  if (!parts.port.empty()) {
    long long port = 0;
    bool digits = parts.port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || !text::parse_int64(parts.port, port) || port > 65535) {
      throw ArgumentError("代理端口无效：" + text::to_valid_utf8(parts.port));
    }
    if (port > 0) out.port = static_cast<int>(port);
  }
  if (parts.has_userinfo) {
    // Split before decoding, so an escaped colon stays in the user name: "a%3Ab:c" gives user
    // "a:b" and password "c". Without a colon the whole part is the user name and the password
    // stays unset.
    auto colon = parts.userinfo.find(':');
    out.username = _non_empty(_percent_decode(std::string_view(parts.userinfo).substr(0, colon)));
    if (colon != std::string::npos) {
      out.password = _non_empty(_percent_decode(std::string_view(parts.userinfo).substr(colon + 1)));
    }
  }
  return out;
}

std::optional<std::string> detect_system_proxy() { return detect_system_proxy(PlatformProxyReader()); }

std::optional<std::string> effective_proxy_url() { return detect_system_proxy(); }

std::optional<ProxySettings> resolve_proxy() {
  auto url = effective_proxy_url();
  if (!url) return std::nullopt;
  try {
    return parse_proxy_url(*url);
  } catch (const ArgumentError&) {
    return std::nullopt;  // an unusable system proxy means a direct connection
  }
}

std::optional<std::string> http_proxy_arg() {
  auto url = effective_proxy_url();
  if (!url) return std::nullopt;
  try {
    // Parsing serves only as a check. The URL is returned as it was detected, including any user
    // name and password, so pass it through redact_proxy_url before showing it.
    if (parse_proxy_url(*url)) return url;
  } catch (const ArgumentError&) {
  }
  return std::nullopt;
}

std::string redact_proxy_url(std::string_view url) {
  auto scheme_end = url.find("://");
  size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

// The first connection goes to the proxy; host and port are only passed on inside the handshake.
// Local hosts are not exempt here, that choice is made in connect_socket.
Socket open_tunnel(const ProxySettings& proxy, const std::string& host, int port, Millis timeout) {
  Socket s = connect_tcp(proxy.host, proxy.port, timeout);
  switch (proxy.type) {
    case ProxyType::socks5: _socks5(s, proxy, host, port, timeout); break;
    case ProxyType::socks4: _socks4(s, proxy, host, port, timeout); break;
    case ProxyType::http: _http_connect(s, proxy, host, port, timeout); break;
  }
  return s;
}

Socket connect_socket(const std::string& host, int port, Millis timeout, const std::optional<ProxySettings>& proxy) {
  if (!proxy || is_local_host(host)) return connect_tcp(host, port, timeout);
  return open_tunnel(*proxy, host, port, timeout);
}

std::string curl_proxy_url(const ProxySettings& proxy, std::string_view target_host) {
  std::string host = proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host;
  std::string hostport = host + ":" + std::to_string(proxy.port);
  switch (proxy.type) {
    // The "h" makes libcurl hand the name to the proxy instead of resolving it locally, matching
    // what _socks5 does.
    case ProxyType::socks5: return "socks5h://" + hostport;
    case ProxyType::socks4:
      // SOCKS4 can only carry names in its 4a form; addresses go as they are.
      return (is_ip_literal(target_host) ? "socks4://" : "socks4a://") + hostport;
    case ProxyType::http: return "http://" + hostport;
  }
  return hostport;
}

}  // namespace velmo::mail
