// Questions about mail the user selected, answered plain or streamed.
#include <nlohmann/json.hpp>

#include "ai/llm_client.hpp"
#include "ai/profiles.hpp"
#include "ai/prompts.hpp"
#include "ai/tasks.hpp"
#include "ai/usage_log.hpp"
#include "util/text.hpp"

namespace velmo::ai {
namespace {

// Builds one message list for a question about selected mail and sends it to the model, either as
// one blocking call or as a stream of pieces. Both entry points resolve the profile first, share
// _messages for the prompt, and log usage under the name "chat". The blocking path lets
// record_usage wrap the call, while the streaming path logs by hand because its outcome is known
// only when the stream ends, fails or is dropped by its consumer.
constexpr size_t HISTORY_MESSAGES = 6;
constexpr size_t SUMMARY_CHARS = 80;

// The order is system prompt, recent history, then the new question with its mail context. With 9
// past turns, first is 3 and turns 3 to 8 are sent; with 6 or fewer, all are.
Json _messages(std::string_view context, std::string_view question, const std::vector<ChatTurn>& history) {
  Json messages = Json::array();
  messages.push_back({{"role", "system"}, {"content", prompts::chat_system()}});
  size_t first = history.size() > HISTORY_MESSAGES ? history.size() - HISTORY_MESSAGES : 0;
  for (size_t i = first; i < history.size(); ++i) {
    messages.push_back({{"role", history[i].role}, {"content", history[i].content}});
  }
  messages.push_back({{"role", "user"}, {"content", prompts::chat_question(context, question)}});
  return messages;
}

}  // namespace

std::string chat_with_context(std::string_view context, std::string_view question,
                              const std::vector<ChatTurn>& history, std::optional<long long> account_id,
                              const ProfileId& profile_id) {
  AiConfig config = resolve_config(profile_id);
  Json messages = _messages(context, question, history);
  UsageRecord record{{}, text::utf8_prefix(question, SUMMARY_CHARS)};
  std::string answer = record_usage("chat", config.model, account_id, record, [&] {
    // The lambda fills the captured record, since the token counts exist only once the reply is
    // back.
    ChatReply r = chat_messages(config, messages);
    record.usage = r.usage;
    return r.text;
  });
  return std::string(text::trim(answer));
}

bool chat_with_context_stream(std::string_view context, std::string_view question,
                              const std::vector<ChatTurn>& history, std::optional<long long> account_id,
                              const ProfileId& profile_id, const std::function<bool(std::string_view)>& on_piece) {
  AiConfig config = resolve_config(profile_id);
  Json messages = _messages(context, question, history);
  std::string summary = text::utf8_prefix(question, SUMMARY_CHARS);
  // Declared outside the try so that the failure log can still report tokens counted before the
  // exception.
  Usage usage;
  bool ended = false;
  try {
    ended = iter_deltas(config, messages, on_piece, &usage);
  } catch (const std::exception& e) {
    log_usage("chat", config.model, usage.prompt_tokens, usage.completion_tokens, false, e.what(), account_id);
    throw;
  }
  // A stream its consumer walked away from is not recorded.
  if (ended) log_usage("chat", config.model, usage.prompt_tokens, usage.completion_tokens, true, summary, account_id);
  return ended;
}

}  // namespace velmo::ai
