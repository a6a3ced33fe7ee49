/*
 * Sends a request through a Service in process and hands the response back to the test. call()
 * builds the request and asks admit() first; if that lets it pass, handle() fills the response, a
 * streamed answer is gathered into res.body, and finished() gets the final status. get() and
 * send() are shorthands for call(), and body_json() reads the result.
 */
#include "support/service_client.hpp"

#include <nlohmann/json.hpp>

namespace velmo::test {

http::Response call(app::Service& service, const Call& c) {
  http::Request req;
  req.method = c.method;
  req.path = c.path;
  req.target = c.path;
  req.body = c.body;
  for (const auto& [k, v] : c.headers) req.headers.emplace_back(k, v);
  if (c.with_token) req.headers.emplace_back("cookie", "velmo_token=" + service.access_token());
  for (const auto& [k, v] : c.query) req.query.emplace(k, v);
  // A refusal ends the call here, so neither handle() nor finished() runs for that request.
  if (auto refusal = service.admit(req)) return *refusal;
  http::Response res;
  service.handle(req, res);
  if (res.stream) {
    // A streamed answer is collected as the client would receive it.
    struct Collect : http::StreamSink {
      std::string& out;
      explicit Collect(std::string& o) : out(o) {}
      bool write(std::string_view data) override {
        out.append(data);
        return true;
      }
      bool is_writable() override { return true; }
    } sink(res.body);
    auto stream = std::move(res.stream);
    res.stream = nullptr;
    stream(sink);
  }
  service.finished(req, res.status);
  return res;
}

http::Response get(app::Service& service, const std::string& path) { return call(service, {.path = path}); }

http::Response send(app::Service& service, const std::string& method, const std::string& path,
                    const std::string& body) {
  return call(service, {.method = method, .path = path, .body = body});
}

Json body_json(const http::Response& res) {
  // A body from which parse_json() gets no value becomes a default-constructed Json.
  auto parsed = parse_json(res.body);
  return parsed ? *parsed : Json();
}

}  // namespace velmo::test
