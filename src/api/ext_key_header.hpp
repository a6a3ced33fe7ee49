// Where an external request carries its API key: the X-Api-Key header, and
// for the assistant tool endpoint also "Authorization: Bearer <key>", the form
// assistant clients send.
#pragma once
#include <string>

#include "http/types.hpp"

namespace velmo::api {

inline std::string presented_api_key(const http::Request& req, bool allow_bearer) {
  std::string key = req.header("x-api-key");
  if (key.empty() && allow_bearer) {
    std::string auth = req.header("authorization");
    if (auth.size() > 7 && (auth.compare(0, 7, "Bearer ") == 0 || auth.compare(0, 7, "bearer ") == 0)) {
      key = auth.substr(7);
    }
  }
  return key;
}

}  // namespace velmo::api
