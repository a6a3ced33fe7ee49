// Every failure the API answers, raised the way the code raises it, with the
// status and body the client sees on an internal and on an external path. The
// front end and callers of the external API depend on these exact answers, so
// any change to how errors are modelled must leave this table untouched.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "ai/errors.hpp"
#include "http/error_mapping.hpp"
#include "http/errors.hpp"
#include "mail/accounts.hpp"
#include "mailbox/folder_ops.hpp"
#include "store/email_error.hpp"
#include "util/error.hpp"

using namespace velmo;

namespace {

struct Case {
  const char* name;
  // Called twice for each row, once per path, so it has to throw afresh on every call.
  std::function<void()> raise;
  int status;
  const char* body;      // the internal answer (JSON, or plain text for 500)
  const char* ext_code;  // the external envelope's code
};

// Throws for real and hands the caught exception to render_error, so each row is tested with its
// actual exception type. The path is the only part of the request that differs between the
// internal and the external answer.
http::Response render(const std::string& path, const std::function<void()>& raise) {
  http::Request req;
  req.method = "GET";
  req.path = path;
  http::Response res;
  try {
    raise();
    // Reached only when raise returns normally. The failure is recorded, render_error is not
    // called, and res stays as it was constructed.
    ADD_FAILURE() << "nothing raised";
  } catch (...) {
    // current_exception has to be taken inside the handler; outside it there is no exception to
    // refer to.
    http::render_error(req, res, std::current_exception());
  }
  return res;
}

}  // namespace

TEST(ErrorAnswers, EveryRaisedErrorKeepsItsStatusAndBody) {
  // A MailError is sorted by its code string, and a code such as "whatever" ends up as 502. A
  // FolderError without a kind answers 400, and so does one marked conflict, which does not become
  // 409. The external code goes with the status: 400 bad_request, 404 not_found, 422
  // invalid_params, 502 upstream, 500 server_error.
  const Case cases[] = {
      {"argument", [] { throw ArgumentError("邮箱地址格式不正确"); }, 400, R"({"detail":"邮箱地址格式不正确"})",
       "bad_request"},
      {"ai not configured", [] { throw ai::AINotConfigured("AI 功能已停用"); }, 400, R"({"detail":"AI 功能已停用"})",
       "bad_request"},
      {"mail not_found", [] { throw mail::MailError("not_found", "账号不存在"); }, 404, R"({"detail":"账号不存在"})",
       "not_found"},
      {"mail missing_credential", [] { throw mail::MailError("missing_credential", "缺少密码凭证"); }, 400,
       R"({"detail":"缺少密码凭证"})", "bad_request"},
      {"mail oauth_error", [] { throw mail::MailError("oauth_error", "OAuth 不可用"); }, 400,
       R"({"detail":"OAuth 不可用"})", "bad_request"},
      {"mail smtp_missing", [] { throw mail::MailError("smtp_missing", "未配置 SMTP"); }, 400,
       R"({"detail":"未配置 SMTP"})", "bad_request"},
      {"mail state", [] { throw mail::MailError("state", "状态不对"); }, 400, R"({"detail":"状态不对"})",
       "bad_request"},
      {"mail no_recipient", [] { throw mail::MailError("no_recipient", "没有收件人"); }, 400,
       R"({"detail":"没有收件人"})", "bad_request"},
      {"mail send_failed", [] { throw mail::MailError("send_failed", "发送失败"); }, 502, R"({"detail":"发送失败"})",
       "upstream"},
      {"mail server", [] { throw mail::MailError("server", "服务器出错"); }, 502, R"({"detail":"服务器出错"})",
       "upstream"},
      {"mail other code", [] { throw mail::MailError("whatever", "别的"); }, 502, R"({"detail":"别的"})", "upstream"},
      {"folder refusal", [] { throw mailbox::FolderError("文件夹名不合法"); }, 400, R"({"detail":"文件夹名不合法"})",
       "bad_request"},
      {"folder exists", [] { throw mailbox::FolderError("文件夹「收件」已存在", ErrorKind::conflict); }, 400,
       R"({"detail":"文件夹「收件」已存在"})", "bad_request"},
      {"folder server refused", [] { throw mailbox::FolderError("服务器拒绝创建文件夹", ErrorKind::upstream_failure); }, 502,
       R"({"detail":"服务器拒绝创建文件夹"})", "upstream"},
      {"email missing", [] { throw store::EmailError(ErrorKind::not_found, store::EMAIL_NOT_FOUND); }, 404,
       R"({"detail":"邮件不存在"})", "not_found"},
      {"email bad request", [] { throw store::EmailError(ErrorKind::invalid_input, "ids 为空"); }, 400, R"({"detail":"ids 为空"})",
       "bad_request"},
      {"email server failed", [] { throw store::EmailError(ErrorKind::upstream_failure, "服务器操作失败：x"); }, 502,
       R"({"detail":"服务器操作失败：x"})", "upstream"},
      {"job missing", [] { throw Error(ErrorKind::not_found, "任务不存在"); }, 404, R"({"detail":"任务不存在"})",
       "not_found"},
      {"validation",
       [] {
         // The parts of a location are variants, so the names are wrapped in std::string to choose
         // the text alternative. The empty last member leaves no key in the expected JSON.
         throw http::ValidationError({{{std::string("body"), std::string("name")}, "Field required", "missing", {}}});
       },
       422, R"({"detail":[{"type":"missing","loc":["body","name"],"msg":"Field required"}]})", "invalid_params"},
      {"unexpected", [] { throw std::runtime_error("boom"); }, 500, "Internal Server Error", "server_error"},
  };
  for (const auto& c : cases) {
    // All rows share the expectations below, so the row's name is attached to any failure in this
    // round.
    SCOPED_TRACE(c.name);
    http::Response in = render("/api/x", c.raise);
    EXPECT_EQ(in.status, c.status);
    // The 500 body is plain text, on which Json::parse would throw. The other bodies are compared
    // after parsing, so spacing and the escaping of non-ASCII text do not count.
    if (c.status == 500) {
      EXPECT_EQ(in.body, c.body);
    } else {
      EXPECT_EQ(Json::parse(in.body), Json::parse(c.body));
    }

    // The same failure on an external path keeps its status but comes in the envelope with ok and
    // error, which is JSON even for a 500.
    http::Response ext = render("/api/ext/v1/x", c.raise);
    EXPECT_EQ(ext.status, c.status);
    Json err = Json::parse(ext.body);
    EXPECT_EQ(err["ok"], false);
    EXPECT_EQ(err["error"]["code"], c.ext_code);
    // For a 422 the detail is a list and for a 500 the body is not JSON, so neither has one string
    // to compare; testing the status first also keeps Json::parse away from the plain text. In the
    // other rows the message must equal the internal detail.
    if (c.status != 422 && c.status != 500) EXPECT_EQ(err["error"]["message"], Json::parse(c.body)["detail"]);
  }
}
