// Provider presets and server probing: filling in IMAP and SMTP servers from an
// address alone. A built-in table covers the common providers; for other
// domains the published mail autoconfiguration document is tried, then a TCP
// test of the usual host names. Results are suggestions the user confirms with a
// connection test.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::mail {

struct ProviderPreset {
  std::string name;
  std::vector<std::string> domains;  // lower case
  std::string imap_server;
  int imap_port = 993;
  std::string smtp_server;
  int smtp_port = 465;
  std::string note;
};

extern const char* const MANUAL_NOTE;

const std::vector<ProviderPreset>& presets();

// The preset whose domain list holds the address's domain exactly, or nothing.
std::optional<ProviderPreset> match_provider(std::string_view email);

// Where the probe's requests go. The defaults reach the real hosts; tests map
// them onto loopback servers so that nothing leaves the machine.
struct ProbeNetwork {
  // Rewrites an autoconfiguration URL before it is fetched.
  std::function<std::string(const std::string& url)> autoconfig_url;
  // Maps a TCP candidate (host, port) to the endpoint actually connected.
  std::function<std::pair<std::string, int>(const std::string& host, int port)> tcp_endpoint;
  std::chrono::milliseconds autoconfig_timeout{3000};
  std::chrono::milliseconds tcp_timeout{2500};
};

// A probed preset for the address's domain, or nothing. An internationalised
// domain is probed in its ASCII form (IDNA). Blocking (a few seconds at most:
// each candidate's name lookup and connection share tcp_timeout); never throws.
std::optional<ProviderPreset> probe_server(std::string_view email, const ProbeNetwork& network = {});

// The domain of an address: after the last "@", trimmed, lower case.
std::string email_domain(std::string_view email);

}  // namespace velmo::mail
