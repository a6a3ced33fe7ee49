// Reply drafts for a received message.
#include "html/html_text.hpp"
#include "ai/llm_client.hpp"
#include "ai/profiles.hpp"
#include "ai/prompts.hpp"
#include "ai/tasks.hpp"
#include "ai/usage_log.hpp"
#include "db/connection.hpp"
#include "util/text.hpp"

namespace velmo::ai {
namespace {

// Drafts a reply to one received message with a single model call. Both public overloads end in
// _generate, which gathers the account's style and the message text, builds the two prompts and
// runs the call inside record_usage. One overload resolves a profile first; the other takes a
// finished configuration and passes no extra instruction.
constexpr size_t BODY_CHARS = 4000;
constexpr size_t SUMMARY_CHARS = 80;

// No account, an unknown account and a blank style all give empty text, which makes reply_system
// leave out the style section. A style with content is returned untrimmed.
std::string _style_prompt(std::optional<long long> account_id) {
  if (!account_id) return {};
  auto row = db::get_conn().one("SELECT style_prompt FROM accounts WHERE id = ?", {*account_id});
  if (!row) return {};
  std::string style = row->text("style_prompt");
  return text::trim(style).empty() ? std::string() : style;
}

// The plain body, or the text of the HTML body when the plain one is blank;
// trimmed and cut.
std::string _body(const ReplySource& m) {
  std::string body = m.body_text;
  if (text::trim(body).empty()) body = html::html_text_pieces(m.body_html);
  // Trimming comes before the cut, so leading blanks do not use up the 4000 characters. If both
  // bodies are blank the result is empty and reply_user inserts its placeholder.
  return text::utf8_prefix(text::trim(body), BODY_CHARS);
}

std::string _generate(const AiConfig& config, const ReplySource& message, std::string_view my_email,
                      const std::optional<std::string>& instruction, std::optional<long long> account_id) {
  std::string system = prompts::reply_system(_style_prompt(account_id));
  std::string body = _body(message);
  // The facts are only views, so body has to stay a named local that lives until reply_user has
  // built its string.
  prompts::ReplyFacts facts{my_email,
                            message.sender_name.empty() ? message.sender_email : message.sender_name,
                            message.sender_email,
                            message.subject,
                            message.date,
                            body};
  std::string user = prompts::reply_user(facts, instruction);
  UsageRecord record{{}, text::utf8_prefix(message.subject, SUMMARY_CHARS)};
  // The lambda captures record by reference and fills in the usage after the reply arrives; the
  // summary is set beforehand, so it is there even if chat throws.
  std::string reply = record_usage("draft", config.model, account_id, record, [&] {
    ChatReply r = chat(config, system, user);
    record.usage = r.usage;
    return r.text;
  });
  return std::string(text::trim(reply));
}

}  // namespace

std::string generate_reply_draft(const ReplySource& message, std::string_view my_email,
                                 const std::optional<std::string>& instruction, std::optional<long long> account_id,
                                 const ProfileId& profile_id) {
  // The profile is resolved before _generate starts, so a disabled service or an incomplete
  // profile throws before the style is read or usage is recorded.
  return _generate(resolve_config(profile_id), message, my_email, instruction, account_id);
}

std::string generate_reply_draft(const AiConfig& config, const ReplySource& message, std::string_view my_email,
                                 std::optional<long long> account_id) {
  return _generate(config, message, my_email, std::nullopt, account_id);
}

}  // namespace velmo::ai
