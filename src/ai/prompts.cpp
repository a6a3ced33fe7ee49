// Prompt texts and their builders. Lines are joined with line feeds; braced
// names such as {count} are filled in by fill(); every other brace is the
// model's JSON example and is sent as it stands.
#include "ai/prompts.hpp"

#include <fmt/format.h>

#include "ai/categories.hpp"
#include "util/config.hpp"
#include "util/text.hpp"

namespace velmo::ai::prompts {
namespace {

// Builds the system and user messages for classification, reply drafts, chat, rewriting, composing
// and the review before sending. Fixed texts are constants; builders either run them through fill,
// append optional sections under a heading, or format short layouts directly. Longer inputs to
// chat, rewriting, composing and review are cut here, while reply and classification bodies are
// inserted at the length the caller gives. Nothing is stored between calls, so each result depends
// only on its arguments, the category table and the application name.
constexpr std::string_view CLASSIFY_SYSTEM = R"(你是邮件分类助手。对给定的每封邮件输出分类结果，只输出纯 JSON 数组，不要任何其他文字。

每封邮件输出一个对象：
{"id": <原样返回的邮件 id>, "category": "<{count} 选一>", "importance": "<四选一>", "needs_reply": <布尔>, "reason": "<不超过20字的中文理由>"}

{category_block}

importance 四选一：critical（验证码、紧急、账单扣款、安全）、high（明确需要行动或有截止日期）、normal、low（营销、可忽略）。

needs_reply 判断：对方明确提问/请求/等待答复才为 true；通知、验证码、营销一律 false。
reason 用中文，说明关键依据。)";

constexpr std::string_view CLASSIFY_USER_HEAD = "请分类以下 {count} 封邮件：";

// Repeated once per message. The id in the marker line is what the model is told to return, which
// lets an answer be matched to its message.
constexpr std::string_view CLASSIFY_ENTRY = R"(--- id={id} ---
发件人: {sender}
主题: {subject}
正文: {body})";

constexpr std::string_view REPLY_SYSTEM = R"(你是邮件回复助手，替用户起草回复。要求：
1. 语言：跟随来信的语言（中文来信用中文回复，英文来信用英文回复）
2. 风格：简洁、专业、礼貌，像真实的工作邮件，不啰嗦不堆砌
3. 只输出邮件正文本身（Markdown 格式），不要主题行、不要称呼"亲爱的用户"式套话之外的任何解释
4. 开头有合适的称呼（如来信人名字），结尾不要自己写签名（用户开启自动签名时，发送前系统会补上默认签名）
5. 直接回应来信中的问题/请求；如果来信信息不足，礼貌地提出需要澄清的问题)";

constexpr std::string_view REPLY_STYLE_HEAD = "用户的文风要求（起草时请遵循）：";

constexpr std::string_view REPLY_USER = R"(请以 {my_email} 的身份，给以下来信写一封回复草稿。

来信信息：
- 发件人：{sender}（{sender_email}）
- 主题：{subject}
- 日期：{date}

来信正文：
{body})";

constexpr std::string_view REPLY_EMPTY_BODY = "（正文为空）";
constexpr std::string_view REPLY_INSTRUCTION_HEAD = "用户的额外要求：";

constexpr std::string_view CHAT_SYSTEM = R"(你是 {app_name} 的邮件助手，基于用户提供的邮件上下文回答问题。
要求：用中文回答（用户明确要求其他语言时除外）；简洁准确；引用邮件内容时注明发件人；
不知道就说不知道，不要编造邮件里不存在的内容。)";

constexpr std::string_view CHAT_CONTEXT_HEAD = "【邮件上下文】";
constexpr std::string_view CHAT_QUESTION_HEAD = "【问题】";

struct Operation {
  std::string_view name;
  std::string_view instruction;
};
// The names are lookup keys for rewrite_instruction and must match exactly, including case. The
// texts have no closing punctuation because rewrite_user puts a full-width colon after them.
constexpr Operation REWRITE_OPERATIONS[] = {
    {"polish", "润色这段文字，保持原意和语言，修正语病，让它更通顺专业"},
    {"formal", "把这段文字改写得更正式、更礼貌，保持语言不变"},
    {"casual", "把这段文字改写得更轻松随意一些，保持语言不变"},
    {"shorten", "把这段文字压缩到一半左右的长度，保留核心信息，保持语言不变"},
    {"expand", "把这段文字适当扩充，补充合理的细节和过渡，保持语言不变"},
    {"translate_zh", "把这段文字翻译成中文"},
    {"translate_en", "把这段文字翻译成英文"},
};

constexpr std::string_view REWRITE_SYSTEM = "你是写作助手，只输出改写结果本身，不要解释。";

constexpr std::string_view COMPOSE_SYSTEM =
    "你是邮件写作助手。根据用户的指令直接撰写邮件正文：只输出内容本身，不要解释或复述指令。"
    "用 Markdown 格式组织排版（可用加粗、列表、分段），语言跟随指令（未指明则用中文）。"
    "称呼与落款仅在指令给出相关信息时才写。";
constexpr std::string_view COMPOSE_CONTEXT_HEAD = "可参考的背景/已有草稿：";

// Adjacent literals join without a separator, so this is one unbroken line. It is sent without
// fill or fmt, which is why the braces of the JSON example stand single.
constexpr std::string_view REVIEW_SYSTEM =
    R"(你是邮件发出前的质量审查员。只报告真实、值得提示的问题，不要吹毛求疵、不要评论风格偏好。)"
    R"(只输出这个 JSON，不要输出任何其他文字：{"blockers": ["…"], "warns": ["…"]}。)"
    R"(blockers=发出去会造成实际损失或尴尬的问题（如说有附件实际没带、占位符或「某某」没替换、称呼/日期/事实明显错误）；)"
    R"(warns=建议改进但不阻塞发送。没有问题就返回空数组，每条问题用一句话说清位置和原因。)";

constexpr std::string_view REVIEW_NO_SUBJECT = "（空）";
constexpr std::string_view REVIEW_NO_ATTACHMENTS = "（无附件）";

// Limits are passed to utf8_prefix, which cuts UTF-8 text, so a cut does not split a multi-byte
// Chinese character as a plain byte cut could.
constexpr size_t CHAT_CONTEXT_CHARS = 8000;
constexpr size_t REWRITE_TEXT_CHARS = 6000;
constexpr size_t COMPOSE_CONTEXT_CHARS = 4000;
constexpr size_t REVIEW_BODY_CHARS = 4000;

bool _blank(std::string_view s) { return text::trim(s).empty(); }

}  // namespace

// Scans the template once and copies values straight to the output without scanning them again.
// With "{a}{b}", where {a} is "{b}" and {b} is "x", the result is "{b}x". Names in the pairs
// include their braces, and the first matching pair wins.
std::string fill(std::string_view tmpl, const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    bool replaced = false;
    if (tmpl[i] == '{') {
      for (const auto& [name, value] : pairs) {
        // compare shortens the range at the end of the template, so a cut-off name there simply
        // does not match.
        if (tmpl.compare(i, name.size(), name) == 0) {
          out.append(value);
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    // A brace that starts no known name is copied like any other character. That keeps the JSON
    // example in CLASSIFY_SYSTEM intact while the {count} inside it is still replaced.
    if (!replaced) out.push_back(tmpl[i++]);
  }
  return out;
}

std::string classify_system() {
  // The count and the block both come from the category table, so the number in the prompt follows
  // the table when a category is added.
  std::string count = std::to_string(categories().size());
  std::string block = category_prompt_block();
  return fill(CLASSIFY_SYSTEM, {{"{count}", count}, {"{category_block}", block}});
}

std::string classify_user(const std::vector<ClassifyEntry>& entries) {
  std::string count = std::to_string(entries.size());
  std::string out = fill(CLASSIFY_USER_HEAD, {{"{count}", count}});
  out += "\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::string body(e.body_head);
    for (char& c : body) {
      // Flattening the body keeps it on its own line, so a line in a mail cannot look like the
      // "--- id=" marker of another entry.
      if (c == '\n') c = ' ';
    }
    std::string id = std::to_string(e.id);
    // The separator goes before every entry but the first, so the message does not end with a line
    // feed.
    if (i) out += "\n";
    out += fill(CLASSIFY_ENTRY,
                {{"{id}", id}, {"{sender}", e.sender}, {"{subject}", e.subject}, {"{body}", text::trim(body)}});
  }
  return out;
}

std::string reply_system(std::string_view style_prompt) {
  std::string out(REPLY_SYSTEM);
  // Only a truly empty style drops the heading; a style of blanks would still be added, so callers
  // must reduce it to empty first.
  if (!style_prompt.empty()) {
    out += "\n\n";
    out += REPLY_STYLE_HEAD;
    out += style_prompt;
  }
  return out;
}

std::string reply_user(const ReplyFacts& f, const std::optional<std::string>& instruction) {
  std::string out = fill(REPLY_USER, {{"{my_email}", f.my_email},
                                      {"{sender}", f.sender},
                                      {"{sender_email}", f.sender_email},
                                      {"{subject}", f.subject},
                                      {"{date}", f.date},
                                      {"{body}", f.body.empty() ? REPLY_EMPTY_BODY : f.body}});
  if (instruction && !instruction->empty()) {
    out += "\n\n";
    out += REPLY_INSTRUCTION_HEAD;
    out += *instruction;
  }
  return out;
}

std::string chat_system() { return fill(CHAT_SYSTEM, {{"{app_name}", config::APP_NAME}}); }

std::string chat_question(std::string_view context, std::string_view question) {
  std::string out(CHAT_CONTEXT_HEAD);
  out += "\n";
  // Only the context is cut. The question follows it whole, so a long context cannot push it out.
  out += text::utf8_prefix(context, CHAT_CONTEXT_CHARS);
  out += "\n\n";
  out += CHAT_QUESTION_HEAD;
  out += question;
  return out;
}

std::optional<std::string> rewrite_instruction(std::string_view operation) {
  for (const auto& op : REWRITE_OPERATIONS) {
    if (op.name == operation) return std::string(op.instruction);
  }
  // Nothing tells the caller that the operation has no fixed instruction, and it has to supply one
  // or refuse.
  return std::nullopt;
}

std::string rewrite_system() { return std::string(REWRITE_SYSTEM); }

std::string rewrite_user(std::string_view instruction, std::string_view text) {
  return fmt::format("{}：\n\n{}", instruction, text::utf8_prefix(text, REWRITE_TEXT_CHARS));
}

std::string compose_system() { return std::string(COMPOSE_SYSTEM); }

std::string compose_user(std::string_view instruction, std::string_view text) {
  std::string out(text::trim(instruction));
  // Blank context leaves out the heading too, so the message is then just the trimmed instruction.
  if (!_blank(text)) {
    out += "\n\n";
    out += COMPOSE_CONTEXT_HEAD;
    out += "\n";
    out += text::utf8_prefix(text, COMPOSE_CONTEXT_CHARS);
  }
  return out;
}

std::string review_system() { return std::string(REVIEW_SYSTEM); }

std::string review_user(std::string_view subject, const std::vector<std::string>& attachment_names,
                        std::string_view body_text) {
  std::string names = text::join(attachment_names, "、");
  // A blank subject and an empty attachment list are spelled out, so the model can tell a missing
  // subject, or a mail that mentions an attachment but has none, from an omitted field.
  return fmt::format("主题：{}\n附件清单：{}\n正文：\n{}", _blank(subject) ? REVIEW_NO_SUBJECT : subject,
                     attachment_names.empty() ? REVIEW_NO_ATTACHMENTS : std::string_view(names),
                     text::utf8_prefix(body_text, REVIEW_BODY_CHARS));
}

}  // namespace velmo::ai::prompts
