// System proxy readers: environment variables on every platform, the macOS
// network settings (SystemConfiguration) and the Windows Internet settings.
#include "mail/proxy_system.hpp"

#include <cstdlib>
#include <string_view>

#include "util/text.hpp"

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

// Collects proxy settings into a table from protocol name to URL and picks the one that mail
// connections use. PlatformProxyReader takes the environment variables first and asks the
// operating system only when there are none. detect_system_proxy then goes through the table in a
// fixed order and returns the first usable URL. The macOS and Windows readers turn their native
// settings into the same URL form, so the selection needs no platform cases.
extern char** environ;

namespace velmo::mail {
namespace {

#if defined(__APPLE__)

// Gives an empty string for null and for text that doesn't fit the buffer as UTF-8.
std::string _cf_string(CFStringRef s) {
  if (!s) return {};
  char buf[1024];
  if (!CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8)) return {};
  return buf;
}

// Dictionary values carry no static type, so the type is checked before the number is read. The
// null test must come first, as CFGetTypeID can't take null.
bool _cf_enabled(CFDictionaryRef dict, CFStringRef key) {
  auto num = static_cast<CFNumberRef>(CFDictionaryGetValue(dict, key));
  int v = 0;
  return num && CFGetTypeID(num) == CFNumberGetTypeID() && CFNumberGetValue(num, kCFNumberIntType, &v) && v != 0;
}

// One entry of the network settings as a URL with the given scheme.
void _mac_entry(ProxyTable& out, const char* key, const char* scheme, CFDictionaryRef dict, CFStringRef enabled,
                CFStringRef host_key, CFStringRef port_key) {
  if (!_cf_enabled(dict, enabled)) return;
  // The dictionary keeps ownership of the values it returns, so they are not released here. The
  // text is copied into url while the dictionary is still alive.
  auto host = static_cast<CFStringRef>(CFDictionaryGetValue(dict, host_key));
  if (!host || CFGetTypeID(host) != CFStringGetTypeID()) return;
  std::string url = std::string(scheme) + "://" + _cf_string(host);
  auto port = static_cast<CFNumberRef>(CFDictionaryGetValue(dict, port_key));
  int p = 0;
  // Without a positive port the URL is left without one, and parse_proxy_url supplies the default
  // of the scheme.
  if (port && CFGetTypeID(port) == CFNumberGetTypeID() && CFNumberGetValue(port, kCFNumberIntType, &p) && p > 0) {
    url += ":" + std::to_string(p);
  }
  out[key] = url;
}

ProxyTable _platform_table() {
  ProxyTable out;
  CFDictionaryRef dict = SCDynamicStoreCopyProxies(nullptr);
  if (!dict) return out;
  _mac_entry(out, "http", "http", dict, kSCPropNetProxiesHTTPEnable, kSCPropNetProxiesHTTPProxy,
             kSCPropNetProxiesHTTPPort);
  // The scheme says how to talk to the proxy, not what traffic it carries, so the entry for HTTPS
  // traffic is an "http" URL as well.
  _mac_entry(out, "https", "http", dict, kSCPropNetProxiesHTTPSEnable, kSCPropNetProxiesHTTPSProxy,
             kSCPropNetProxiesHTTPSPort);
  // A SOCKS proxy in the network settings speaks SOCKS, not HTTP.
  _mac_entry(out, "socks", "socks5", dict, kSCPropNetProxiesSOCKSEnable, kSCPropNetProxiesSOCKSProxy,
             kSCPropNetProxiesSOCKSPort);
  // The Copy function hands over ownership, so the dictionary is released here, once the entries
  // are copied.
  CFRelease(dict);
  return out;
}

#elif defined(_WIN32)

ProxyTable _platform_table() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                    KEY_READ, &key) != ERROR_SUCCESS) {
    return {};
  }
  DWORD enabled = 0, size = sizeof enabled, type = 0;
  bool on = RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enabled), &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD && enabled != 0;
  std::string server;
  if (on) {
    wchar_t buf[2048];
    // Registry strings may lack a terminator, so one wide character is held back and the zero
    // written below stays inside buf. A value too long for the buffer makes the query fail and
    // leaves server empty.
    DWORD bytes = sizeof buf - sizeof(wchar_t);
    if (RegQueryValueExW(key, L"ProxyServer", nullptr, &type, reinterpret_cast<BYTE*>(buf), &bytes) ==
            ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      buf[bytes / sizeof(wchar_t)] = L'\0';
      int n = WideCharToMultiByte(CP_UTF8, 0, buf, -1, nullptr, 0, nullptr, nullptr);
      // The length n includes the terminating zero, so 1 means an empty string. The text is
      // converted at full length and the zero then cut off.
      if (n > 1) {
        server.resize(static_cast<size_t>(n));
        WideCharToMultiByte(CP_UTF8, 0, buf, -1, server.data(), n, nullptr, nullptr);
        server.resize(static_cast<size_t>(n - 1));
      }
    }
  }
  RegCloseKey(key);
  return server.empty() ? ProxyTable{} : parse_windows_proxy_server(server);
}

#else

ProxyTable _platform_table() { return {}; }

#endif

bool _has_scheme(std::string_view address) {
  auto pos = address.find("://");
  if (pos == std::string_view::npos || pos == 0) return false;
  for (char c : address.substr(0, pos)) {
    if (c == '/' || c == ':') return false;
  }
  return true;
}

}  // namespace

ProxyTable EnvironmentProxyReader::read() const {
  ProxyTable upper, lower;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    std::string_view value = entry.substr(eq + 1);
    // "_proxy" alone is six characters, so this drops a variable with no protocol in front and
    // keeps the subtraction below from giving an empty key.
    if (name.size() <= 6) continue;
    std::string folded = text::lower_ascii(name);
    if (!folded.ends_with("_proxy")) continue;
    std::string scheme = folded.substr(0, folded.size() - 6);
    // Only a name written wholly in lower case counts as lower; "Http_Proxy" goes with the
    // upper-case ones. Two tables are kept because environ has no set order, so precedence can't
    // depend on which variable comes first.
    bool is_lower = name == folded;
    (is_lower ? lower : upper)[scheme] = std::string(value);
  }
  for (auto& [k, v] : lower) upper[k] = v;  // lower case wins, even when empty
  return upper;
}

ProxyTable PlatformProxyReader::read() const {
  ProxyTable env = EnvironmentProxyReader().read();
  // The two sources are never merged: a single variable ending in "_proxy", even an empty one,
  // keeps the platform settings from being read.
  if (!env.empty()) return env;
  return _platform_table();
}

std::optional<std::string> detect_system_proxy(const SystemProxyReader& reader) {
  ProxyTable table = reader.read();
  // The HTTPS proxy comes first, then HTTP, then SOCKS. Blank entries are passed over, so an empty
  // https_proxy falls through to http_proxy.
  for (const char* scheme : {"https", "http", "socks"}) {
    auto it = table.find(scheme);
    if (it == table.end()) continue;
    std::string url(text::trim(it->second));
    if (url.empty()) continue;
    if (text::lower_ascii(url.substr(0, 8)) == "socks://") url = "socks5://" + url.substr(8);
    return url;
  }
  return std::nullopt;
}

// Accepts both forms of the setting: one address for everything ("host:80") or a list by protocol
// ("http=a:80;socks=b:1080"). List items without "=", a protocol or an address are skipped, and a
// repeated protocol keeps its last address.
ProxyTable parse_windows_proxy_server(const std::string& value) {
  ProxyTable out;
  std::string server(text::trim(value));
  if (server.empty()) return out;
  if (server.find('=') == std::string::npos) {
    // One proxy for every protocol. It is an HTTP proxy unless it names its scheme.
    std::string url = _has_scheme(server) ? server : "http://" + server;
    out["http"] = url;
    out["https"] = url;
    return out;
  }
  for (const auto& part : text::split(server, ';')) {
    auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string protocol = text::lower_ascii(text::trim(std::string_view(part).substr(0, eq)));
    std::string address(text::trim(std::string_view(part).substr(eq + 1)));
    if (protocol.empty() || address.empty()) continue;
    if (!_has_scheme(address)) {
      if (protocol == "http" || protocol == "https" || protocol == "ftp") {
        address = "http://" + address;
      } else if (protocol == "socks") {
        address = "socks://" + address;
      }
    }
    out[protocol] = address;
  }
  // A SOCKS entry alone also carries HTTP(S); Windows' SOCKS is SOCKS4.
  if (auto it = out.find("socks"); it != out.end()) {
    std::string address = it->second;
    if (text::lower_ascii(address.substr(0, 8)) == "socks://") address = "socks4://" + address.substr(8);
    if (out["http"].empty()) out["http"] = address;
    if (out["https"].empty()) out["https"] = address;
  }
  return out;
}

}  // namespace velmo::mail
