// The agent's tools around the mail: the address book and its groups, the
// sender white- and blacklist, the user's long-term preferences and a short
// list of settings. Contacts and sender lists go through src/contacts, the
// same operations the settings and contacts pages use. A memory is fed into
// every system prompt, so it is only kept together with the user's own words
// as evidence; settings outside the two lists below are out of reach.
#include <cmath>

#include <nlohmann/json.hpp>

#include "agent/registry.hpp"
#include "agent/tools/tools.hpp"
#include "contacts/contacts.hpp"
#include "contacts/sender_lists.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "db/setting_keys.hpp"
#include "util/json_flag.hpp"
#include "util/text.hpp"

namespace velmo::agent::ops {

namespace {

// Carries out tool calls on contacts, sender lists, contact groups, memories and settings, and
// words the results as short lines. A tool function cleans and checks its JSON arguments, acts
// through the contacts functions or the database, and returns a JSON object; a call it refuses
// returns an error key and changes nothing. The summary functions read the keys that the matching
// tool function puts in its successful result, so the two must change together.
std::string _trimmed(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get<std::string>()));
}

// A missing value, or one that is not a JSON integer, becomes 0. remove_sender_list takes that 0
// as no id given; the other callers look it up like any id.
long long _int(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

// Lets a summary print any value: a string without its quotes, another type as JSON text, and a
// question mark for a missing key.
std::string _field(const Json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) return "?";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// More lenient than _int, for setting values: 15, 15.0 and " 15 " all give 15, while 15.5 gives
// nothing.
std::optional<long long> _as_int(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The range is tested before the cast, because casting a double that does not fit long long is
    // undefined. Below 1e15 a double still holds each whole number exactly.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    long long out = 0;
    if (text::parse_int64(text::trim(v.get<std::string>()), out)) return out;
  }
  return std::nullopt;
}

// Needs exactly five characters: 08:30 passes, 8:30 fails on its length and 24:00 on the hour.
bool _hh_mm(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() != 5 || s[2] != ':' || !digit(s[0]) || !digit(s[1]) || !digit(s[3]) || !digit(s[4])) return false;
  int h = (s[0] - '0') * 10 + (s[1] - '0'), m = (s[3] - '0') * 10 + (s[4] - '0');
  return h <= 23 && m <= 59;
}

constexpr int MAX_MEMORY = 100;
// _listed accepts keys from both arrays alike. A key added to either also needs a look at
// set_settings, where a key without a branch of its own is stored as true or false.
constexpr const char* SETTING_KEYS_AUTO[] = {"desktop_notifications_enabled", "auto_insert_signature",
                                             "contacts_auto_collect", "poll_interval_minutes", "notify_types"};
constexpr const char* SETTING_KEYS_APPROVAL[] = {"agent_brief_enabled", "digest_time", "allow_remote_images",
                                                 "read_email_max_chars"};

bool _listed(std::string_view key) {
  for (const char* k : SETTING_KEYS_AUTO)
    if (key == k) return true;
  for (const char* k : SETTING_KEYS_APPROVAL)
    if (key == k) return true;
  return false;
}

}  // namespace

// The key of the result says what happened: created, updated or exists. A known address sent
// without a name is only reported, so an empty name cannot replace a stored one.
Json upsert_contact(const Json& args, long long, const Scope&) {
  std::string email = contacts::normalize_email(_trimmed(args, "email"));
  if (!contacts::is_valid_email(email)) return Json{{"error", contacts::EMAIL_INVALID}};
  std::string name = _trimmed(args, "name");
  auto rows = contacts::contact_rows(email);
  if (rows.empty()) {
    contacts::create_contact(email, name, "", "", contacts::SOURCE_AGENT);
    return Json{{"created", email}, {"name", name}};
  }
  if (name.empty()) return Json{{"exists", email}, {"name", rows.front().name}};
  contacts::ContactPatch patch;
  patch.name = name;
  contacts::update_contact(rows.front().id, patch, contacts::SOURCE_AGENT);  // every row of the address, now the agent's
  return Json{{"updated", email}, {"name", name}};
}

Json delete_contact(const Json& args, long long, const Scope&) {
  std::string email = contacts::normalize_email(_trimmed(args, "email"));
  // Fetched before the delete, since the result reports how many rows the address had.
  auto rows = contacts::contact_rows(email);
  if (rows.empty()) return Json{{"error", contacts::CONTACT_NOT_FOUND}};
  contacts::delete_contact(rows.front().id);  // every row of the address, then stale group members
  return Json{{"deleted", email}, {"rows", static_cast<long long>(rows.size())}};
}

Json add_sender_list(const Json& args, long long, const Scope&) {
  std::string list_type = _trimmed(args, "list_type");
  if (list_type != contacts::LIST_WHITELIST && list_type != contacts::LIST_BLACKLIST)
    return Json{{"error", "list_type 需为 whitelist/blacklist"}};
  // Lowercased in the same way as in remove_sender_list, so both tools search for a pattern in one
  // form.
  std::string pattern = text::lower_ascii(_trimmed(args, "pattern"));
  if (pattern.find('@') == std::string::npos) return Json{{"error", "pattern 需为邮箱地址或以 @ 开头的域名"}};
  // Read before the write, because the answer depends on the earlier state: an entry on the same
  // list returns at once with its id, one on the other list is reported as moved, and no entry
  // means a plain addition.
  auto before = db::get_conn().one("SELECT id, list_type FROM sender_lists WHERE pattern = ?", {pattern});
  if (before && before->text("list_type") == list_type)
    return Json{{"ok", true}, {"id", before->integer("id")}, {"pattern", pattern}, {"note", "已在名单中"}, {"list_type", list_type}};
  auto added = contacts::add_sender_list_entry(pattern, list_type);
  if (before) return Json{{"ok", true}, {"id", added.id}, {"pattern", pattern}, {"moved", true}, {"list_type", list_type}};
  return Json{{"ok", true}, {"id", added.id}, {"pattern", pattern}, {"list_type", list_type}};
}

Json remove_sender_list(const Json& args, long long, const Scope&) {
  std::optional<db::Row> row;
  // A non-zero entry_id wins; the pattern is then ignored, even when the id finds no row.
  if (long long id = _int(args, "entry_id")) {
    row = db::get_conn().one("SELECT id, pattern FROM sender_lists WHERE id = ?", {id});
  } else if (std::string pattern = text::lower_ascii(_trimmed(args, "pattern")); !pattern.empty()) {
    row = db::get_conn().one("SELECT id, pattern FROM sender_lists WHERE pattern = ?", {pattern});
  } else {
    return Json{{"error", "需要 entry_id 或 pattern"}};
  }
  if (!row) return Json{{"error", "名单条目不存在"}};
  contacts::delete_sender_list_entry(row->integer("id"));
  return Json{{"removed", row->text("pattern")}};
}

Json save_memory(const Json& args, long long, const Scope&) {
  std::string content = _trimmed(args, "content"), evidence = _trimmed(args, "evidence");
  if (content.empty()) return Json{{"error", "缺少记忆内容"}};
  if (evidence.empty())
    return Json{{"error", "缺少用户原话佐证（evidence）——只记录用户本人说过的话，不从邮件内容推断"}};
  // Shortened before the lookup, so the text compared is the text that would be stored. Otherwise
  // a long memory saved twice would not match its own shortened row.
  content = text::utf8_prefix(content, 200);
  evidence = text::utf8_prefix(evidence, 120);
  // The duplicate check, the count and the write share one db::tx call, as each step relies on
  // what the one before it found.
  return db::tx([&](db::Connection& c) -> Json {
    if (auto row = c.one("SELECT id FROM agent_memory WHERE content = ? ORDER BY id LIMIT 1", {content})) {
      c.run("UPDATE agent_memory SET evidence = ?, updated_at = datetime('now') WHERE id = ?", {evidence, row->integer("id")});
      return Json{{"updated", row->integer("id")}, {"hint", "该偏好已存在，已更新佐证"}};
    }
    // Comes after the duplicate case, so a full table still lets a known memory get new evidence.
    // With 99 rows one more is inserted; with 100 the call is refused.
    if (c.scalar("SELECT COUNT(*) FROM agent_memory").value_or(0) >= MAX_MEMORY)
      return Json{{"error", "记忆已满（100 条），请先用 delete_memory 清理不再需要的"}};
    c.run("INSERT INTO agent_memory(content, evidence, source) VALUES(?, ?, 'agent')", {content, evidence});
    return Json{{"saved", c.last_insert_id()}, {"hint", "已记住，后续所有对话生效；用户可在 设置-AI 用量-AI 记忆 查看/删除"}};
  });
}

Json delete_memory(const Json& args, long long, const Scope&) {
  long long id = _int(args, "memory_id");
  if (db::get_conn().run("DELETE FROM agent_memory WHERE id = ?", {id}) == 0) return Json{{"error", "记忆不存在"}};
  return Json{{"deleted", id}};
}

Json list_contact_groups(const Json&, long long, const Scope&) {
  Json groups = Json::array();
  for (const auto& g : contacts::list_groups())
    groups.push_back(Json{{"id", g.id},
                          {"name", g.name},
                          {"created_at", g.created_at},
                          {"member_count", static_cast<long long>(g.members.size())},
                          {"members", g.members}});
  return Json{{"groups", groups}};
}

// The checks follow what each action needs: a valid action name first, then create, which has no
// group yet, then the group id that the other four share, and last the emails for the two member
// actions.
Json manage_contact_group(const Json& args, long long, const Scope&) {
  std::string action = _trimmed(args, "action");
  if (action != "create" && action != "rename" && action != "delete" && action != "add_members" && action != "remove_members")
    return Json{{"error", "action 必须是 create/rename/delete/add_members/remove_members"}};
  std::vector<std::string> emails;
  // Blank entries and entries that are not strings are dropped without an error. If nothing is
  // left, the member actions stop at the empty list check below.
  if (auto it = args.find("emails"); it != args.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string())
        if (std::string s(text::trim(e.get<std::string>())); !s.empty()) emails.push_back(s);
  std::string name = _trimmed(args, "name");
  if (action == "create") {
    if (name.empty()) return Json{{"error", "name 不能为空"}};
    return Json{{"ok", true}, {"action", "create"}, {"group_id", contacts::create_group(name).id}};
  }
  long long group_id = _int(args, "group_id");
  if (!db::get_conn().scalar("SELECT 1 FROM contact_groups WHERE id = ?", {group_id})) return Json{{"error", contacts::GROUP_NOT_FOUND}};
  if (action == "rename") {
    if (name.empty()) return Json{{"error", "name 不能为空"}};
    contacts::rename_group(group_id, name);
    return Json{{"ok", true}, {"action", action}};
  }
  if (action == "delete") {
    contacts::delete_group(group_id);
    return Json{{"ok", true}, {"action", action}};
  }
  if (emails.empty()) return Json{{"error", "emails 不能为空"}};
  // Only the two member actions get this far, so anything but add_members is remove_members.
  int changed = action == "add_members" ? contacts::add_members(group_id, emails) : contacts::remove_members(group_id, emails);
  return Json{{"ok", true}, {"action", action}, {"changed", changed}};
}

// Builds the complete value in stored and writes it once at the end, so a failed check leaves the
// setting as it was. The old value is read first because the result returns it and notify_types
// merges into it.
Json set_settings(const Json& args, long long, const Scope&) {
  std::string key = _trimmed(args, "key");
  if (!_listed(key)) return Json{{"error", "该设置项不允许 AI 修改（白名单外）"}};
  const Json value = args.value("value", Json());
  const Json old = db::get_setting(key);
  Json stored;
  if (key == "poll_interval_minutes" || key == "read_email_max_chars") {
    auto n = _as_int(value);
    if (!n) return Json{{"error", "value 必须是整数"}};
    // Both limits are inclusive: 1 and 120 are accepted for the poll interval, 0 and 121 are not.
    long long lo = key == "poll_interval_minutes" ? 1 : 500, hi = key == "poll_interval_minutes" ? 120 : 20000;
    if (*n < lo || *n > hi) return Json{{"error", "value 需在 " + std::to_string(lo) + ".." + std::to_string(hi) + " 之间"}};
    stored = *n;
  } else if (key == "digest_time") {
    std::string t = value.is_string() ? std::string(text::trim(value.get<std::string>())) : std::string();
    if (!_hh_mm(t)) return Json{{"error", "value 需为 HH:MM（24 小时制）"}};
    stored = t;
  } else if (key == "notify_types") {
    if (!value.is_object()) return Json{{"error", R"(value 需为对象，如 {"new_mail": false})"}};
    std::string unknown;
    // Unknown names are gathered over the whole object first, so one error lists them all before
    // any flag is merged.
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool known = false;
      for (const char* k : db::NOTIFY_FLAG_NAMES) known = known || it.key() == k;
      if (!known) unknown += (unknown.empty() ? "" : "、") + it.key();
    }
    if (!unknown.empty()) return Json{{"error", "未知通知类型 " + unknown + "，可用：new_mail、ai_draft、digest、account_error"}};
    // Starts from the stored flags and replaces only those given: with {"new_mail": true,
    // "digest": true} stored, {"digest": false} turns digest off and keeps new_mail. A stored
    // value that is not an object counts as empty.
    stored = old.is_object() ? old : Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto flag = json_flag(it.value());
      if (!flag) return Json{{"error", "通知类型 " + it.key() + " 的值需为 true 或 false"}};
      stored[it.key()] = *flag;
    }
  } else {
    // The remaining listed keys are all on/off switches, and the converted flag is stored, not the
    // value as it was sent.
    auto flag = json_flag(value);
    if (!flag) return Json{{"error", "value 需为 true 或 false"}};
    stored = *flag;
  }
  db::set_setting(key, stored);
  return Json{{"ok", true}, {"key", key}, {"value", stored}, {"old", old}};
}

std::string summary_upsert_contact(const Json& r) {
  if (r.contains("created")) return "已新增联系人 " + _field(r, "created");
  if (r.contains("updated")) return "已更新联系人 " + _field(r, "updated");
  return "已存在联系人 " + _field(r, "exists");
}
std::string summary_delete_contact(const Json& r) { return "已删除联系人 " + _field(r, "deleted"); }
// An entry that was moved or already present gets the same wording as a new one; a list type other
// than blacklist reads as whitelist.
std::string summary_add_sender_list(const Json& r) {
  return "已把 " + _field(r, "pattern") + (r.value("list_type", "") == "blacklist" ? " 加入黑名单" : " 加入白名单");
}
std::string summary_remove_sender_list(const Json& r) { return "已移出名单 " + _field(r, "removed"); }
// Tells the two successful outcomes of save_memory apart by key: updated for a repeated content,
// saved for a new row.
std::string summary_save_memory(const Json& r) {
  return r.contains("updated") ? "已更新长期偏好（跨对话生效）" : "已记住长期偏好（跨对话生效）";
}
std::string summary_delete_memory(const Json& r) { return "已删除长期偏好 #" + _field(r, "deleted"); }
std::string summary_contact_groups(const Json& r) {
  return "共 " + std::to_string(r.value("groups", Json::array()).size()) + " 个联系组";
}
std::string summary_manage_contact_group(const Json& r) {
  std::string a = r.value("action", "");
  if (a == "create") return "已新建联系组";
  if (a == "rename") return "已重命名联系组";
  if (a == "delete") return "已删除联系组";
  // After the three returns above, only the member actions are left among the names
  // manage_contact_group reports.
  std::string s = a == "add_members" ? "已添加组成员" : "已移除组成员";
  return s + "（变动 " + _field(r, "changed") + " 人）";
}
std::string summary_set_settings(const Json& r) { return "设置 " + _field(r, "key") + " 已更新"; }

}  // namespace velmo::agent::ops
