// The launcher: the program's entry. It parses the options, opens the log file,
// raises the descriptor limit, makes sure only one instance serves the usual
// port, picks a free port, opens the browser and runs the HTTP server in the main
// thread until it stops.
#pragma once
#include <optional>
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
// The URL of a healthy Velmo on `port`, or nothing.
std::optional<std::string> probe_existing(int port);
void open_browser_later(const std::string& url);
void setup_file_logging();

}  // namespace velmo::cli
