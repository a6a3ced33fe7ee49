// The HTTP server: a thin wrapper over the HTTP library, the only code that
// includes it. It binds 127.0.0.1 with SO_REUSEADDR (never SO_REUSEPORT, which
// would let two instances share a port), turns Nagle off, keeps a large worker
// pool (every open event stream and idle keep-alive connection pins a worker) and
// hands each request to the hooks below on a worker thread.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/types.hpp"

namespace velmo::http {

struct ServerHooks {
  // Runs on the headers alone, before the body is read. A response refuses the request.
  std::function<std::optional<Response>(const Request&)> admit;
  // Produces the answer of an admitted request (the body has been read).
  std::function<void(Request&, Response&)> handle;
  // Runs once the answer of an admitted request has been written out completely,
  // a streamed one included, or writing failed.
  std::function<void(const Request&, int status)> finished;
};

class Server {
 public:
  explicit Server(ServerHooks hooks, int worker_threads = 48);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port with address reuse; false when the port is taken.
  bool bind(const std::string& host, int port);
  int port() const;
  // Serves until stop(); returns false when the listener failed.
  bool listen();
  // Asks the server to stop; in-flight requests complete. Callable from any thread.
  void stop();
  bool is_running() const;
  // True once stop() was called: streamed answers should end.
  bool stopping() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::http
