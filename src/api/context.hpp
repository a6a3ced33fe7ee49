// What route handlers may know about the running service.
#pragma once
#include <filesystem>
#include <functional>

namespace velmo::api {

struct ApiContext {
  std::filesystem::path dist_dir;      // the built front end, or empty
  std::function<int()> port;           // the port the service listens on (-1 unknown)
  std::function<void()> exit_process;  // ends the process at once (quit)
};

}  // namespace velmo::api
