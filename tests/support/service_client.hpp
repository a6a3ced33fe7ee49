// In-process requests against a Service: the same pipeline the server runs
// (admission, handling, completion) without sockets.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "app/service.hpp"
#include "util/json.hpp"

namespace velmo::test {

struct Call {
  std::string method = "GET";
  std::string path = "/";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {{"host", "127.0.0.1:8720"}};
  std::vector<std::pair<std::string, std::string>> query;
  bool with_token = true;  // send the service's access token as a cookie, as a script of the user does
};

http::Response call(app::Service& service, const Call& c);
http::Response get(app::Service& service, const std::string& path);
http::Response send(app::Service& service, const std::string& method, const std::string& path,
                    const std::string& body);
Json body_json(const http::Response& res);

}  // namespace velmo::test
