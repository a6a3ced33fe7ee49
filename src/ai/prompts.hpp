// The texts the service sends to the model for its single-shot tasks, and the
// builders that fill them in. Every prompt lives in prompts.cpp, word for word
// as the model has always received them: changing a character changes what the
// model does, so tests compare them exactly.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::ai::prompts {

// Classification: the system message (with the category block of the table)
// and the user message for a batch.
struct ClassifyEntry {
  long long id;
  std::string_view sender;
  std::string_view subject;
  std::string_view body_head;  // line feeds become spaces, then trimmed
};
std::string classify_system();
std::string classify_user(const std::vector<ClassifyEntry>& entries);

// Reply draft. `style_prompt` is appended when not empty; `body` is the prepared
// body (empty: the placeholder for an empty body is used).
std::string reply_system(std::string_view style_prompt);
struct ReplyFacts {
  std::string_view my_email;
  std::string_view sender;  // the name, or the address when there is none
  std::string_view sender_email;
  std::string_view subject;
  std::string_view date;
  std::string_view body;
};
std::string reply_user(const ReplyFacts& facts, const std::optional<std::string>& instruction);

// Chat about mail: the system message and the question message (the context
// is cut to its first 8000 characters).
std::string chat_system();
std::string chat_question(std::string_view context, std::string_view question);

// Writing help. The rewriting instruction of an operation of the table, or
// nothing for an operation outside it ("custom" and "compose" are not in it).
std::optional<std::string> rewrite_instruction(std::string_view operation);
std::string rewrite_system();
std::string rewrite_user(std::string_view instruction, std::string_view text);
std::string compose_system();
std::string compose_user(std::string_view instruction, std::string_view text);

// Send review.
std::string review_system();
std::string review_user(std::string_view subject, const std::vector<std::string>& attachment_names,
                        std::string_view body_text);

// Connection test.
inline constexpr const char* CONNECTION_TEST_PROMPT = "Reply with the single word: pong";

// Replaces each "{name}" of `pairs` in one left-to-right pass, so that text put
// in never has its own braces replaced.
std::string fill(std::string_view tmpl, const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

}  // namespace velmo::ai::prompts
