// Choosing implicit TLS or STARTTLS for "自动"; see security.hpp.
#include "mail/security.hpp"

#include <map>
#include <mutex>

#include "mail/socket.hpp"

namespace velmo::mail {
namespace {

// What worked per "host:port", process-wide behind its own mutex.
class RememberedModes {
 public:
  std::optional<Security> find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = modes_.find(key);
    // The result is copied out while the lock is held, so no reference into the map outlives it.
    return it == modes_.end() ? std::nullopt : std::optional<Security>(it->second);
  }
  // An empty mode erases the entry, which sends the next automatic connection back to finding out.
  void set(const std::string& key, std::optional<Security> mode) {
    std::lock_guard lock(mu_);
    if (mode) modes_[key] = *mode;
    else modes_.erase(key);
  }

 private:
  std::mutex mu_;
  std::map<std::string, Security> modes_;
};

RememberedModes& _remembered() {
  // Built on first use; the language makes that initialisation safe when several threads arrive
  // together.
  static RememberedModes modes;
  return modes;
}

std::string _key(const std::string& host, int port) { return host + ":" + std::to_string(port); }

bool _starttls_port(int port) { return port == 143 || port == 587 || port == 25; }

}  // namespace

// Matching is exact and case-sensitive: "SSL" yields nothing, while an empty text counts as
// automatic.
std::optional<Security> parse_security(std::string_view text) {
  if (text == "auto" || text.empty()) return Security::automatic;
  if (text == "ssl") return Security::ssl;
  if (text == "starttls") return Security::starttls;
  return std::nullopt;
}

const char* security_name(Security security) {
  switch (security) {
    case Security::ssl: return "ssl";
    case Security::starttls: return "starttls";
    case Security::automatic: break;
  }
  return "auto";
}

std::vector<Security> security_attempts(Security chosen, const std::string& host, int port,
                                        const std::function<bool()>& probe) {
  if (chosen != Security::automatic) return {chosen};
  // A remembered mode is the only attempt returned, with no fallback beside it, until
  // remember_security replaces or clears it.
  if (auto known = _remembered().find(_key(host, port))) return {*known};
  // The sole place the probe runs, since it may cost a whole extra connection; port 587 with a
  // greeting gives STARTTLS alone.
  if (_starttls_port(port)) return {probe() ? Security::starttls : Security::ssl};
  return {Security::ssl, Security::starttls};
}

bool greets_in_plain_text(const std::string& host, int port, const std::optional<ProxySettings>& proxy, Millis wait) {
  try {
    Socket socket = connect_socket(host, port, wait, proxy);
    char byte = 0;
    // One byte is enough, whatever it is; 0 means the peer closed without greeting.
    return socket.read_some(&byte, 1, wait) == 1;
  } catch (const std::exception&) {
    return false;
  }
}

// Relies on the wording of the error, so this prefix must stay in step with the text the TLS code
// throws.
bool plain_text_peer(std::string_view tls_error) { return tls_error.starts_with("TLS handshake failed"); }

void remember_security(const std::string& host, int port, std::optional<Security> security) {
  _remembered().set(_key(host, port), security);
}

}  // namespace velmo::mail
