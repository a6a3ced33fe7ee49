// What route handlers may know about the running service.
#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "http/frontend_files.hpp"

namespace velmo::api {

struct ApiContext {
  http::FrontendFiles frontend;        // the built front end, or none
  std::function<int()> port;           // the port the service listens on (-1 unknown)
  std::function<void()> exit_process;  // ends the process at once (quit)
  // The query ("exp=…&sig=…") that lets the page load `path` by URL for a few
  // minutes (an attachment in a new tab); empty when the service signs nothing.
  std::function<std::string(const std::string& path)> sign_path;
};

}  // namespace velmo::api
