// HTTP server on the HTTP library. The library's own routing is bypassed: every
// method goes to one catch-all handler per verb, and the pre-routing hook runs
// the admission check on the headers alone.
//
// Bodies are read by us through the library's content reader, counted as they
// arrive, so the size limit also holds for chunked uploads (the library caps
// only a declared Content-Length). A multipart form body is not read ahead: the
// handler reads it while it runs (http/uploads streams files to disk), so an
// upload is never held whole in memory. A request that may carry a body but declares
// neither Content-Length nor Transfer-Encoding has an empty body (RFC 9112
// section 6.3); the library would instead read until the client closes, so such
// requests are answered from the pre-routing hook without touching the stream.
#include "http/server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>

#include "http/error_mapping.hpp"
#include "security/api_key.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::http {
namespace {

// Largest request body accepted, declared or chunked.
constexpr size_t BODY_LIMIT = 64u * 1024u * 1024u;

const log::Logger& _access_log() {
  static const log::Logger logger("http.access", log::Level::info);
  return logger;
}

Request _convert(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.path = in.path;
  out.target = in.target;
  out.remote_addr = in.remote_addr;
  out.remote_port = in.remote_port;
  out.local_port = in.local_port;
  out.headers.reserve(in.headers.size());
  for (const auto& [k, v] : in.headers) out.headers.emplace_back(text::lower_ascii(k), v);
  for (const auto& [k, v] : in.params) out.query.emplace(k, v);
  return out;
}

void _apply(const Response& in, httplib::Response& out, const std::atomic<bool>& stopping) {
  out.status = in.status;
  for (const auto& [k, v] : in.headers) out.set_header(k, v);
  if (in.stream) {
    auto producer = in.stream;
    auto* stop_flag = &stopping;
    std::string type = in.content_type.empty() ? "text/event-stream" : in.content_type;
    out.set_chunked_content_provider(type, [producer, stop_flag](size_t, httplib::DataSink& sink) {
      struct Sink : StreamSink {
        httplib::DataSink& s;
        const std::atomic<bool>& stop;
        Sink(httplib::DataSink& d, const std::atomic<bool>& st) : s(d), stop(st) {}
        bool write(std::string_view data) override {
          if (stop.load() || !s.is_writable()) return false;
          return data.empty() || s.write(data.data(), data.size());
        }
        bool is_writable() override { return !stop.load() && s.is_writable(); }
      } adapter(sink, *stop_flag);
      producer(adapter);
      sink.done();
      return true;
    });
    return;
  }
  if (!in.body.empty() || !in.content_type.empty()) {
    out.set_content(in.body, in.content_type.empty() ? "text/plain" : in.content_type);
  }
}

bool _may_carry_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The request target without its query: search terms and one-time tickets stay
// out of the access log. A key pasted into the path by mistake is scrubbed.
std::string _loggable_target(const std::string& target) {
  return security::redact_api_keys(target.substr(0, target.find('?')));
}

// A multipart body read through the library's content reader on the
// handler's demand, counted against the body limit as it arrives. Until the
// handler reads it, the whole body counts as unread.
class LibraryMultipart final : public MultipartBody {
 public:
  LibraryMultipart(const httplib::ContentReader& reader, size_t& total) : reader_(reader), total_(total) {}

  Outcome read(const std::function<bool(const FormPart&)>& on_part,
               const std::function<bool(std::string_view)>& on_data) override {
    if (read_) return Outcome::malformed;  // the stream is consumed already
    read_ = true;
    bool stopped = false, too_large = false;
    const bool complete = reader_(
        [&](const httplib::MultipartFormData& part) {
          stopped = !on_part(FormPart{part.name, part.filename, part.content_type});
          return !stopped;
        },
        [&](const char* data, size_t n) {
          total_ += n;
          too_large = total_ > BODY_LIMIT;
          if (too_large) return false;
          stopped = !on_data(std::string_view(data, n));
          return !stopped;
        });
    outcome_ = complete ? Outcome::complete : too_large ? Outcome::too_large : stopped ? Outcome::stopped
                                                                                        : Outcome::malformed;
    return outcome_;
  }

  // Reads and drops a body the handler left unread (a request refused before
  // its upload, say), so the connection stays usable and the client, still
  // sending, is not answered with a reset.
  void drain() {
    if (!read_) read([](const FormPart&) { return true; }, [](std::string_view) { return true; });
  }

  Outcome outcome() const { return read_ ? outcome_ : Outcome::stopped; }

 private:
  const httplib::ContentReader& reader_;
  size_t& total_;
  bool read_ = false;
  Outcome outcome_ = Outcome::malformed;
};

// Set on a worker thread while it serves an admitted request, so the library's
// after-write callback knows whether to report it finished.
thread_local bool t_admitted = false;

}  // namespace

struct Server::Impl {
  httplib::Server svr;
  ServerHooks hooks;
  int bound_port = -1;
  std::atomic<bool> stopping{false};
};

Server::Server(ServerHooks hooks, int worker_threads) : impl_(std::make_unique<Impl>()) {
  impl_->hooks = std::move(hooks);
  auto& svr = impl_->svr;
  svr.new_task_queue = [worker_threads] { return new httplib::ThreadPool(static_cast<size_t>(worker_threads)); };
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_timeout(2);
  svr.set_keep_alive_max_count(100000);
  svr.set_read_timeout(30);
  svr.set_payload_max_length(BODY_LIMIT);
  svr.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  Impl* im = impl_.get();
  svr.set_pre_routing_handler([im](const httplib::Request& req, httplib::Response& res) {
    t_admitted = false;
    if (!im->hooks.admit) return httplib::Server::HandlerResponse::Unhandled;
    Request r = _convert(req);
    if (auto refusal = im->hooks.admit(r)) {
      _apply(*refusal, res, im->stopping);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (_may_carry_body(req.method) && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      Response out;
      t_admitted = true;
      im->hooks.handle(r, out);
      _apply(out, res, im->stopping);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto run = [im](Request& r, httplib::Response& res) {
    Response out;
    t_admitted = true;
    im->hooks.handle(r, out);
    _apply(out, res, im->stopping);
  };
  auto without_body = [run](const httplib::Request& req, httplib::Response& res) {
    Request r = _convert(req);
    run(r, res);
  };
  auto with_body = [im, run](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
    Request r = _convert(req);
    size_t total = 0;
    if (req.is_multipart_form_data()) {
      // Read by the handler, if at all, while it runs (uploads go straight to disk).
      LibraryMultipart body(reader, total);
      r.multipart = &body;
      Response out;
      t_admitted = true;
      im->hooks.handle(r, out);
      body.drain();
      if (body.outcome() == MultipartBody::Outcome::too_large) {
        Request bare;
        bare.path = r.path;
        out = Response{};
        render_message(bare, out, 413, "请求体过大");
      }
      if (body.outcome() != MultipartBody::Outcome::complete) {
        // The rest of the body is still on the wire: the connection cannot be reused.
        out.set_header("Connection", "close");
        out.set_header("X-Content-Type-Options", "nosniff");
      }
      _apply(out, res, im->stopping);
      return;
    }
    bool too_large = false;
    const bool complete = reader([&](const char* data, size_t n) {
      total += n;
      too_large = total > BODY_LIMIT;
      if (too_large) return false;
      r.body.append(data, n);
      return true;
    });
    if (!complete) {
      // The rest of the body is still on the wire: the connection cannot be reused.
      Request bare;
      bare.path = r.path;
      Response out;
      render_message(bare, out, too_large ? 413 : 400, too_large ? "请求体过大" : "请求格式错误");
      out.set_header("Connection", "close");
      out.set_header("X-Content-Type-Options", "nosniff");
      _apply(out, res, im->stopping);
      return;
    }
    run(r, res);
  };
  svr.Get(".*", without_body);
  svr.Post(".*", with_body);
  svr.Put(".*", with_body);
  svr.Patch(".*", with_body);
  svr.Delete(".*", with_body);
  svr.Options(".*", without_body);

  // Answers the library produces on its own (oversized body, malformed request)
  // have no body; give them the service's error shape. Our own answers always
  // carry a body and pass untouched.
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty() || res.content_length_ > 0 || res.content_provider_) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    std::string message = res.status == 413 ? "请求体过大" : res.status == 414 ? "请求地址过长" : "请求格式错误";
    Request r;
    r.path = req.path;
    Response out;
    render_message(r, out, res.status, message);
    res.set_content(out.body, out.content_type);
    res.set_header("X-Content-Type-Options", "nosniff");
    return httplib::Server::HandlerResponse::Handled;
  }));

  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain; charset=utf-8");
  });

  // Called by the library after the response was written (or writing failed).
  svr.set_logger([im](const httplib::Request& req, const httplib::Response& res) {
    if (_access_log().enabled(log::Level::info)) {
      _access_log().info("{}:{} - \"{} {} HTTP/1.1\" {}", req.remote_addr, req.remote_port, req.method,
                         _loggable_target(req.target),
                         res.status);
    }
    if (t_admitted) {
      t_admitted = false;
      if (im->hooks.finished) {
        Request r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        im->hooks.finished(r, res.status);
      }
    }
  });
}

Server::~Server() = default;

bool Server::bind(const std::string& host, int port) {
  if (!impl_->svr.bind_to_port(host, port)) return false;
  impl_->bound_port = port;
  return true;
}

int Server::port() const { return impl_->bound_port; }

bool Server::listen() { return impl_->svr.listen_after_bind(); }

void Server::stop() {
  impl_->stopping = true;
  impl_->svr.stop();
}

bool Server::is_running() const { return impl_->svr.is_running(); }

bool Server::stopping() const { return impl_->stopping.load(); }

}  // namespace velmo::http
