// The launcher: the program's entry. It parses the options, opens the log file,
// raises the descriptor limit, makes sure only one instance serves the usual
// port, picks a free port, opens the browser and runs the HTTP server in the main
// thread until it stops.
#pragma once
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace velmo::cli {

inline constexpr int DEFAULT_PORT = 8720;
inline constexpr int PORT_SEARCH_COUNT = 50;

int main(int argc, char** argv);

struct NofileLimit {
  unsigned long long soft, hard;
};
std::optional<NofileLimit> raise_nofile_limit(unsigned long long cap = 10240);

// First usable port from `start` upward (a port in TIME_WAIT only counts as
// usable); throws std::runtime_error after 50 ports.
int find_free_port(int start);
// Waits until the instance on `port` stops answering and the port can be bound.
int wait_for_port(int port, double timeout_seconds = 30.0);
// What answers on a port: nothing usable, Velmo of this data directory (it
// proved it holds `token`), or a stranger that claims health but cannot prove it.
struct ProbeResult {
  enum Kind { none, velmo, impostor } kind = none;
  std::string url;
  explicit operator bool() const { return kind == velmo; }
};
// The token is never sent: the instance answers a fresh nonce with a MAC bound
// to the token and its own port. Without a token nothing counts as Velmo.
ProbeResult probe_existing(int port, std::string_view token);
// Opens the browser on `url` (the launch page's file address) after a moment.
void open_browser_later(const std::string& url);
// `velmo rotate-token`: a new access token for the running instance, or for
// the next start when none runs.
int rotate_token_command(int argc, char** argv);
void setup_file_logging();

}  // namespace velmo::cli
