// The service's own request and response records. Route handlers see only these;
// the HTTP library stays inside server.cpp.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace velmo::http {

// The headers of one part of a multipart form.
struct FormPart {
  std::string field;         // form field name
  std::string filename;      // as sent by the client (empty for a plain field)
  std::string content_type;
};

// A multipart form body that is read while the handler runs, so that uploaded
// files can go to disk piece by piece instead of being collected in memory.
// The body can be read once: on_part gets each part's headers, on_data its
// content in pieces; either returning false stops reading. A body the handler
// leaves unread is read and dropped after it; one left partly read closes the
// connection after the answer. The server's
// body size limit holds while reading: passing it ends the read with
// `too_large` and the request is answered 413 whatever the handler says.
class MultipartBody {
 public:
  enum class Outcome { complete, stopped, too_large, malformed };
  virtual ~MultipartBody() = default;
  virtual Outcome read(const std::function<bool(const FormPart&)>& on_part,
                       const std::function<bool(std::string_view)>& on_data) = 0;
};

struct Request {
  std::string method;  // upper case
  std::string path;    // percent-decoded, without the query
  std::string target;  // raw request target
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in arrival order
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string> path_params;  // filled by the router
  // Set for a multipart form body (then `body` stays empty); valid while the
  // handler runs. Read it with http/uploads.hpp.
  MultipartBody* multipart = nullptr;
  std::string remote_addr;
  int remote_port = -1;
  int local_port = -1;

  // First header with this name (compared in lower case); empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  std::optional<std::string> query_value(std::string_view name) const;
  bool is_external() const { return path.rfind("/api/ext/", 0) == 0; }
};

// Where a streamed answer writes its pieces. write() returns false once the
// client is gone or the server is stopping; the producer should then return.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual bool write(std::string_view data) = 0;
  virtual bool is_writable() = 0;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A streamed body (server-sent events): runs on the worker thread after the
  // handler returned, writes until done, then returns.
  std::function<void(StreamSink&)> stream;

  void set_header(std::string name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
  void set_json(const Json& value, int status_code = 200);
  void set_text(std::string text, std::string type = "text/plain; charset=utf-8", int status_code = 200);
};

}  // namespace velmo::http
