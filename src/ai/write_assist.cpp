// Writing help for the editor: rewriting by a fixed operation, or composing
// from the user's instruction.
#include "ai/llm_client.hpp"
#include "ai/profiles.hpp"
#include "ai/prompts.hpp"
#include "ai/tasks.hpp"
#include "ai/usage_log.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace velmo::ai {

std::string write_assist(std::string_view text, std::string_view operation,
                         const std::optional<std::string>& instruction, const ProfileId& profile_id) {
  AiConfig config = resolve_config(profile_id);
  std::string system;
  std::string user;
  if (operation == "compose") {
    // Raised before record_usage is entered, so a refused request leaves no usage row. The same
    // holds for an unknown operation below.
    if (!instruction || text::trim(*instruction).empty()) throw ArgumentError("请先描述要让 AI 写什么");
    system = prompts::compose_system();
    user = prompts::compose_user(*instruction, text);
  } else {
    std::optional<std::string> how;
    if (operation == "custom") {
      // A custom rewrite without an instruction falls back to plain polishing, while compose
      // refuses, having nothing else to go by.
      how = instruction && !text::trim(*instruction).empty() ? *instruction : std::string("润色");
    } else {
      how = prompts::rewrite_instruction(operation);
      if (!how) throw ArgumentError("未知写作操作：" + std::string(operation));
    }
    system = prompts::rewrite_system();
    user = prompts::rewrite_user(*how, text);
  }
  // The operation name is the summary of a successful row; on failure the error text takes its
  // place.
  UsageRecord record{{}, std::string(operation)};
  std::string result = record_usage("write", config.model, std::nullopt, record, [&] {
    ChatReply r = chat(config, system, user);
    // Has to be set inside the call, because record_usage reads the record as soon as the call
    // returns. If chat() throws, the counts stay 0.
    record.usage = r.usage;
    return r.text;
  });
  return std::string(text::trim(result));
}

}  // namespace velmo::ai
