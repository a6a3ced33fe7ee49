// The AI review of a draft before it is sent. Models sometimes answer with
// nothing or with prose; one more attempt usually gives usable JSON, and both
// attempts count as one call in the usage log.
#include <nlohmann/json.hpp>

#include "ai/json_extract.hpp"
#include "ai/llm_client.hpp"
#include "ai/profiles.hpp"
#include "ai/prompts.hpp"
#include "ai/tasks.hpp"
#include "ai/usage_log.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace velmo::ai {
namespace {

// Asks the model to check a draft and returns its findings as two lists, blockers and warnings.
// The configuration and prompts are built once and reused for both attempts, which run inside one
// record_usage call. The parsed JSON is then reduced to plain texts by _texts.
constexpr size_t SUMMARY_SUBJECT_CHARS = 40;

std::vector<std::string> _texts(const Json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    // Entries that are not text are kept as their JSON text, while nulls and blanks are dropped:
    // [" a ", null, 5, ""] gives "a" and "5".
    if (v.is_null()) continue;
    std::string s(text::trim(v.is_string() ? v.get<std::string>() : dump_json(v)));
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

SendReview review_send_draft(std::string_view subject, std::string_view body_text,
                             const std::vector<std::string>& attachment_names, const ProfileId& profile_id) {
  AiConfig config = resolve_config(profile_id);
  std::string system = prompts::review_system();
  std::string user = prompts::review_user(subject, attachment_names, body_text);
  std::string summary = text::trim(subject).empty() ? std::string("（无主题）")
                                                    : text::utf8_prefix(subject, SUMMARY_SUBJECT_CHARS);
  UsageRecord record;
  Json parsed = record_usage("send_review", config.model, std::nullopt, record, [&]() -> Json {
    // At most two attempts: a blank or unparsable first reply continues the loop, the same on the
    // second throws. Errors thrown by chat itself are not caught here, so they end the review
    // without a retry.
    for (int attempt = 1;; ++attempt) {
      ChatReply r = chat(config, system, user);
      // Usage and summary are set before the reply is checked, so they are already in the record
      // when an unusable reply throws.
      record.usage = r.usage;
      record.summary = attempt == 1 ? summary : summary + "（重试）";
      if (text::trim(r.text).empty()) {
        if (attempt == 1) continue;
        throw ArgumentError("AI 返回了空内容，请重试");
      }
      try {
        return extract_json(r.text);
      } catch (const JsonExtractError&) {
        if (attempt == 1) continue;
        throw ArgumentError("AI 返回内容无法解析，请重试");
      }
    }
  });
  SendReview review;
  // JSON that is not an object, such as a bare array, leaves both lists empty.
  if (parsed.is_object()) {
    review.blockers = _texts(parsed, "blockers");
    review.warns = _texts(parsed, "warns");
  }
  return review;
}

}  // namespace velmo::ai
