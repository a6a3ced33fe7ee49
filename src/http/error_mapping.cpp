// Error answers for the internal and the external API.
#include "http/error_mapping.hpp"

#include <nlohmann/json.hpp>

#include "http/errors.hpp"
#include "util/log.hpp"

namespace velmo::http {
namespace {

const log::Logger& _log() {
  static const log::Logger logger("http.server", log::Level::info);
  return logger;
}

// Strings stay JSON strings and indexes stay JSON numbers, so a loc of "body", "to", 0 becomes
// ["body","to",0]. The internal answer keeps the whole path, including the first element that
// _ext_issue_text drops.
Json _loc_json(const std::vector<LocPart>& loc) {
  Json out = Json::array();
  for (const auto& part : loc) {
    if (std::holds_alternative<std::string>(part)) {
      out.push_back(std::get<std::string>(part));
    } else {
      out.push_back(std::get<long long>(part));
    }
  }
  return out;
}

// "loc without its first element, joined with '.', or 'body'" + ": " + msg
std::string _ext_issue_text(const ValidationIssue& issue) {
  std::string where;
  for (size_t i = 1; i < issue.loc.size(); ++i) {
    if (!where.empty()) where += ".";
    const auto& part = issue.loc[i];
    where += std::holds_alternative<std::string>(part) ? std::get<std::string>(part)
                                                       : std::to_string(std::get<long long>(part));
  }
  // A loc with no element after the first leaves nothing to name. With "body", "to", 0 the loop
  // has built "to.0" instead.
  if (where.empty()) where = "body";
  return where + ": " + issue.msg;
}

void _ext(Response& res, int status, const std::string& message) {
  Json body = {{"ok", false}, {"error", {{"code", ext_error_code(status)}, {"message", message}}}};
  res.set_json(body, status);
}

}  // namespace

int error_status(const Error& error) {
  // Tested before the switch because 422 follows from the error's type; no kind maps to it.
  if (dynamic_cast<const ValidationError*>(&error)) return 422;
  switch (error.kind()) {
    // The front end shows the message of every refused request the same way,
    // so these share 400; the external API will tell them apart by its codes.
    case ErrorKind::invalid_input:
    case ErrorKind::conflict:
    case ErrorKind::not_configured:
    case ErrorKind::rejected_login:
    case ErrorKind::cancelled: return 400;
    case ErrorKind::forbidden: return 403;
    case ErrorKind::not_found: return 404;
    case ErrorKind::upstream_failure: return 502;
  }
  // Reached only by a kind outside the cases above. With no default label, the compiler can warn
  // when a new kind has no status.
  return 500;
}

std::string ext_error_code(int status) {
  switch (status) {
    case 400: return "bad_request";
    case 401: return "invalid_key";
    case 403: return "forbidden";
    case 404: return "not_found";
    case 422: return "invalid_params";
    case 429: return "rate_limited";
    case 502:
    case 503:
    case 504: return "upstream";
    // Statuses without their own case fall back by class: 500 gives "server_error", 413 gives
    // "bad_request".
    default: return status >= 500 ? "server_error" : "bad_request";
  }
}

void render_message(const Request& req, Response& res, int status, const std::string& message) {
  // Drops what a handler may have set before it failed. A stream left in place would be sent
  // instead of the JSON body. Callers must add their own headers, such as Connection, after this
  // call.
  res.headers.clear();
  res.stream = nullptr;
  if (req.is_external()) {
    _ext(res, status, message);
  } else {
    res.set_json(Json{{"detail", message}}, status);
  }
}

void render_error(const Request& req, Response& res, std::exception_ptr error) {
  res.headers.clear();
  res.stream = nullptr;
  // Rethrowing recovers the concrete type, so `error` must not be null. The first matching clause
  // wins: ValidationError is also an Error and has to be caught before it.
  try {
    std::rethrow_exception(error);
  } catch (const ValidationError& e) {
    if (req.is_external()) {
      std::string message;
      // The external message joins at most the first five issues: seven issues yield five, with no
      // sign of the other two. The internal list below has them all.
      size_t n = std::min<size_t>(5, e.issues().size());
      for (size_t i = 0; i < n; ++i) {
        if (i) message += "；";
        message += _ext_issue_text(e.issues()[i]);
      }
      _ext(res, 422, message);
    } else {
      Json list = Json::array();
      for (const auto& issue : e.issues()) {
        Json item = {{"type", issue.type}, {"loc", _loc_json(issue.loc)}, {"msg", issue.msg}};
        if (!issue.ctx_json.empty()) {
          // The last argument turns parse exceptions off. Malformed context yields a discarded
          // value and costs the item only its "ctx"; a throw here would leave render_error with no
          // answer rendered.
          Json ctx = Json::parse(issue.ctx_json, nullptr, false);
          if (!ctx.is_discarded()) item["ctx"] = ctx;
        }
        list.push_back(std::move(item));
      }
      res.set_json(Json{{"detail", list}}, 422);
    }
  } catch (const Error& e) {
    int status = error_status(e);
    if (req.is_external()) {
      _ext(res, status, e.what());
    } else {
      res.set_json(Json{{"detail", e.what()}}, status);
    }
    // Applies to both answer shapes, and has to come after the headers were cleared at the top.
    if (auto seconds = e.retry_after_seconds()) res.set_header("Retry-After", std::to_string(*seconds));
  } catch (const std::exception& e) {
    _log().error("未处理的异常 {} {}: {}", req.method, req.path, e.what());
    if (req.is_external()) {
      _ext(res, 500, std::string("服务器内部错误：") + e.what());
    } else {
      res.set_text("Internal Server Error", "text/plain; charset=utf-8", 500);
    }
  } catch (...) {
    // A thrown value of some other type has no what() to log. Without this clause it would escape
    // to the caller.
    _log().error("未处理的异常 {} {}", req.method, req.path);
    if (req.is_external()) {
      _ext(res, 500, "服务器内部错误：unknown error");
    } else {
      res.set_text("Internal Server Error", "text/plain; charset=utf-8", 500);
    }
  }
}

}  // namespace velmo::http
