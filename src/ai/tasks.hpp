// The single-shot AI tasks: classifying incoming mail in batches, drafting a
// reply, answering a question about given mail (plain and streamed), writing
// help for the editor, and the review before sending.
//
// Every task first resolves the AI configuration of the given profile (or the
// default one, resolve_config in profiles.hpp); when AI is unavailable it
// raises AINotConfigured before anything is sent. Each model call writes exactly
// one usage row (see usage_log.hpp). Invalid arguments raise ArgumentError;
// other failures (LlmError, database) go to the caller unchanged.
//
// Tasks share nothing but the database; they run on request, job and sync
// threads at the same time.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/llm_types.hpp"
#include "util/json.hpp"

namespace velmo::ai {

using ProfileId = std::optional<std::string>;

struct ClassifyItem {
  long long id = 0;
  std::string subject;
  std::string sender;
  std::string body_head;  // the caller cuts it (600 characters in the pipeline)
};

struct Classification {
  long long id = 0;
  std::string category;    // a key of the category table
  std::string importance;  // one of IMPORTANCE_LEVELS
  bool needs_reply = false;
  std::string reason;      // at most 120 characters
};

// Results in the order of the items; items the model did not classify usably
// are missing. An unusable reply gives an empty list, not an error.
std::vector<Classification> classify_batch(const std::vector<ClassifyItem>& items,
                                           std::optional<long long> account_id = std::nullopt,
                                           const ProfileId& profile_id = std::nullopt);
// The same with a configuration the caller resolved once for many calls (the
// new-mail pipeline), so a run reads the key once and can shorten time-outs.
std::vector<Classification> classify_batch(const AiConfig& config, const std::vector<ClassifyItem>& items,
                                           std::optional<long long> account_id);

// The message answered, as stored.
struct ReplySource {
  std::string subject;
  std::string sender_name;
  std::string sender_email;
  std::string date;
  std::string body_text;
  std::string body_html;
};

// The reply body in Markdown, trimmed.
std::string generate_reply_draft(const ReplySource& message, std::string_view my_email,
                                 const std::optional<std::string>& instruction = std::nullopt,
                                 std::optional<long long> account_id = std::nullopt,
                                 const ProfileId& profile_id = std::nullopt);
// The same with a configuration the caller resolved.
std::string generate_reply_draft(const AiConfig& config, const ReplySource& message, std::string_view my_email,
                                 std::optional<long long> account_id);

struct ChatTurn {
  std::string role;
  std::string content;
};

// The answer, trimmed.
std::string chat_with_context(std::string_view context, std::string_view question,
                              const std::vector<ChatTurn>& history, std::optional<long long> account_id,
                              const ProfileId& profile_id);

// The same request streamed: each piece goes to `on_piece` as it arrives
// (return false to abandon). The usage row is written when the stream ends;
// an abandoned stream writes none. Returns false when abandoned.
bool chat_with_context_stream(std::string_view context, std::string_view question,
                              const std::vector<ChatTurn>& history, std::optional<long long> account_id,
                              const ProfileId& profile_id, const std::function<bool(std::string_view)>& on_piece);

// Rewrites `text` by `operation` (polish, formal, casual, shorten, expand,
// translate_zh, translate_en, custom) or composes from the instruction
// ("compose"). The result, trimmed.
std::string write_assist(std::string_view text, std::string_view operation,
                         const std::optional<std::string>& instruction = std::nullopt,
                         const ProfileId& profile_id = std::nullopt);

struct SendReview {
  std::vector<std::string> blockers;
  std::vector<std::string> warns;
};

// Reviews a draft before sending; at most two model calls in one usage row.
SendReview review_send_draft(std::string_view subject, std::string_view body_text,
                             const std::vector<std::string>& attachment_names,
                             const ProfileId& profile_id = std::nullopt);

}  // namespace velmo::ai
