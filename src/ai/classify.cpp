// Batch classification of incoming mail.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>

#include "ai/categories.hpp"
#include "ai/json_extract.hpp"
#include "ai/llm_client.hpp"
#include "ai/profiles.hpp"
#include "ai/prompts.hpp"
#include "ai/tasks.hpp"
#include "ai/usage_log.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::ai {
namespace {

// Sends a batch of mail heads to the model in one call and turns its JSON reply into checked
// classifications. The reply is first indexed by message id, then matched against the input items,
// so the result follows the input order and holds no id that was not asked for. Items the model
// skipped or gave an unknown category are left out, so callers must match results by id and not by
// position.
const log::Logger& _log() {
  static const log::Logger logger("ai.classify");
  return logger;
}

constexpr size_t REASON_CHARS = 120;

// Models write ids in different shapes: 12, 12.0 and " 12 " all give 12. Booleans, null, lists and
// text that is not a number give nothing, and the element is then ignored.
std::optional<long long> _as_id(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    long long id;
    if (text::parse_int64(text::trim(v.get<std::string>()), id)) return id;
  }
  return std::nullopt;
}

// Truth value of a model's field: booleans as they are, numbers non-zero,
// the usual words for yes, non-empty lists and objects.
bool _truth(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = text::lower_ascii(text::trim(v.get<std::string>()));
    return s == "true" || s == "yes" || s == "1" || s == "y";
  }
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// Null becomes empty text rather than the word "null"; a number, list or object is kept as its
// JSON text.
std::string _text_of(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return dump_json(v);
}

}  // namespace

std::vector<Classification> classify_batch(const std::vector<ClassifyItem>& items,
                                           std::optional<long long> account_id, const ProfileId& profile_id) {
  return classify_batch(resolve_config(profile_id), items, account_id);
}

std::vector<Classification> classify_batch(const AiConfig& config, const std::vector<ClassifyItem>& items,
                                           std::optional<long long> account_id) {
  std::vector<prompts::ClassifyEntry> entries;
  entries.reserve(items.size());
  for (const auto& item : items) entries.push_back({item.id, item.sender, item.subject, item.body_head});
  UsageRecord record{{}, fmt::format("{} 封", items.size())};
  std::string reply = record_usage("classify", config.model, account_id, record, [&] {
    ChatReply r = chat(config, prompts::classify_system(), prompts::classify_user(entries));
    record.usage = r.usage;
    return r.text;
  });

  // emplace keeps the first element for an id, so a later duplicate in the reply does not replace
  // it.
  std::map<long long, Json> by_id;
  try {
    Json parsed = extract_json(reply);
    if (!parsed.is_array()) throw JsonExtractError("the reply is not a JSON array");
    for (const auto& element : parsed) {
      if (!element.is_object()) continue;
      auto id = element.find("id");
      if (id == element.end()) continue;
      if (auto n = _as_id(*id)) by_id.emplace(*n, element);
    }
  } catch (const std::exception& e) {
    _log().warning("classify parse failed: {}; raw={}", e.what(), text::utf8_prefix(reply, 300));
    // An unreadable reply costs the whole batch its results but does not throw. The model call is
    // outside this try, so an exception leaving record_usage reaches the caller.
    return {};
  }

  std::vector<Classification> out;
  for (const auto& item : items) {
    auto found = by_id.find(item.id);
    if (found == by_id.end()) continue;
    const Json& obj = found->second;
    Json category = obj.value("category", Json());
    // Category has no default: without a known one the item is dropped. A bad importance only
    // falls back to "normal" below.
    if (!category.is_string() || !is_category(category.get<std::string>())) continue;
    Classification c;
    c.id = item.id;
    c.category = category.get<std::string>();
    Json importance = obj.value("importance", Json());
    c.importance = importance.is_string() && is_importance(importance.get<std::string>())
                       ? importance.get<std::string>()
                       : "normal";
    c.needs_reply = _truth(obj.value("needs_reply", Json()));
    c.reason = text::utf8_prefix(_text_of(obj.value("reason", Json())), REASON_CHARS);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace velmo::ai
