// Runs the real velmo binary for black-box tests: a free port, a temporary data
// directory, stdout and stderr captured, and an HTTP client aimed at it. The
// client reads the access token file and sends its cookie, as a script of the
// same user does; a test that wants to be a stranger sends its own Cookie.
#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace velmo::test {

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string header(const std::string& name) const;
};

// One request to 127.0.0.1:port. Headers are sent as given (a Host header
// replaces the default one).
HttpAnswer http_request(int port, const std::string& method, const std::string& path, const std::string& body = {},
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& content_type = "application/json");

// A port nobody listens on now.
int free_port();

class VelmoProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // besides --no-browser
    std::filesystem::path data_dir;  // empty: a fresh temporary directory
    std::vector<std::pair<std::string, std::string>> env;
    bool wait_healthy = true;
    int port = 0;                   // 0: a free port (passed as --port)
    bool browser = false;           // false: --no-browser
    std::filesystem::path binary;   // empty: the built velmo
  };
  explicit VelmoProcess(Options options);
  VelmoProcess() : VelmoProcess(Options{}) {}
  ~VelmoProcess();

  int port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  pid_t pid() const { return pid_; }
  bool wait_healthy(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the process to end; its exit status, or nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  void terminate();  // SIGTERM and wait
  std::string output();  // stdout and stderr so far

  // "velmo_token=<token>" from the data directory's token file; empty before it exists.
  std::string access_cookie() const;
  HttpAnswer get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return http_request(port_, "GET", path, {}, _with_cookie(headers));
  }
  HttpAnswer send(const std::string& method, const std::string& path, const std::string& body = {},
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return http_request(port_, method, path, body, _with_cookie(headers));
  }

 private:
  std::vector<std::pair<std::string, std::string>> _with_cookie(
      std::vector<std::pair<std::string, std::string>> headers) const;

  std::unique_ptr<TempDir> own_dir_;
  std::filesystem::path data_dir_;
  std::filesystem::path out_file_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

std::filesystem::path velmo_binary();

}  // namespace velmo::test
