// Where the system proxy comes from. A reader returns the operating system's
// proxy table per URL scheme ("https" -> "http://127.0.0.1:7890"), the same
// table a standard URL opener uses: the *_proxy environment variables
// everywhere, and, when the environment names none, the network settings on
// macOS or the Internet settings in the Windows registry.
#pragma once
#include <map>
#include <optional>
#include <string>

namespace velmo::mail {

using ProxyTable = std::map<std::string, std::string>;

class SystemProxyReader {
 public:
  virtual ~SystemProxyReader() = default;
  // Read afresh on every call.
  virtual ProxyTable read() const = 0;
};

// The *_proxy variables of the environment, either case; the lower-case
// variable wins when both are set.
class EnvironmentProxyReader final : public SystemProxyReader {
 public:
  ProxyTable read() const override;
};

// The environment, else the platform's own settings (none on Linux).
class PlatformProxyReader final : public SystemProxyReader {
 public:
  ProxyTable read() const override;
};

// The entries for "https", then "http", then "socks": the first non-empty one;
// "socks://" is rewritten to "socks5://". Bypass lists are not consulted.
std::optional<std::string> detect_system_proxy(const SystemProxyReader& reader);

// The table of a Windows "ProxyServer" registry value: either one address for
// every scheme ("127.0.0.1:7890") or "http=h:p;https=h:p;socks=h:p".
// Exposed for tests; used by the Windows reader.
ProxyTable parse_windows_proxy_server(const std::string& value);

}  // namespace velmo::mail
