// The trust rule for unattended sends (see trust.hpp).
#include "compose/trust.hpp"

#include <nlohmann/json.hpp>

#include "contacts/contacts.hpp"
#include "db/connection.hpp"
#include "store/email_list.hpp"
#include "util/json.hpp"

namespace velmo::compose {
namespace {

// The addresses a stored recipients value names: a JSON list of entries, or
// plain comma-separated text.
std::vector<std::string> _stored_recipients(const std::string& value) {
  auto parsed = parse_json(value);
  if (!parsed || !parsed->is_array()) return contacts::extract_addresses(value);
  std::vector<std::string> out;
  for (const auto& item : *parsed) {
    std::string entry;
    if (item.is_string()) entry = item.get<std::string>();
    else if (item.is_object()) entry = item.value("email", item.value("address", std::string()));
    for (auto& a : contacts::extract_addresses(entry)) out.push_back(std::move(a));
  }
  return out;
}

bool _names(const std::string& stored, const std::string& address) {
  for (const auto& a : _stored_recipients(stored))
    if (a == address) return true;
  return false;
}

// The stored value is a pattern only to narrow the rows down (escaped, so "%"
// or "_" in a model-supplied address match nothing but themselves); the
// decision is an exact comparison, since "ith@x.org" occurs inside
// "smith@x.org" and must not pass on its strength.
std::string _like(const std::string& address) { return "%" + store::like_escape(address) + "%"; }

bool _in_sent_folder(const std::string& address, long long account_id) {
  bool seen = false;
  db::get_conn().each(
      "SELECT recipients, cc FROM emails WHERE account_id = ?1 "
      "AND (recipients LIKE ?2 ESCAPE '\\' OR cc LIKE ?2 ESCAPE '\\') AND ("
      "folder IN (SELECT name FROM folders WHERE account_id = ?1 AND special_use = 'sent') "
      "OR lower(folder) IN ('sent', 'sent items', 'sent messages', 'sent mail', '已发送'))",
      {account_id, _like(address)}, [&](const db::Row& r) {
        seen = _names(r.text("recipients"), address) || _names(r.text("cc"), address);
        return !seen;
      });
  return seen;
}

bool _sent_by_velmo(const std::string& address, long long account_id) {
  bool seen = false;
  db::get_conn().each(
      "SELECT to_addrs, cc_addrs, bcc_addrs FROM user_drafts WHERE account_id = ?1 AND status = 'sent' "
      "AND (to_addrs LIKE ?2 ESCAPE '\\' OR cc_addrs LIKE ?2 ESCAPE '\\' OR bcc_addrs LIKE ?2 ESCAPE '\\')",
      {account_id, _like(address)}, [&](const db::Row& r) {
        for (const char* col : {"to_addrs", "cc_addrs", "bcc_addrs"})
          seen = seen || _names(r.text(col), address);
        return !seen;
      });
  return seen;
}

}  // namespace

bool trusted_recipient(std::string_view address_in, long long account_id) {
  const std::string address = contacts::normalize_email(address_in);
  if (address.empty()) return false;
  if (db::get_conn().scalar("SELECT 1 FROM contacts WHERE email = ? AND source = ?", {address, contacts::SOURCE_USER}))
    return true;
  return _in_sent_folder(address, account_id) || _sent_by_velmo(address, account_id);
}

std::string unattended_send_refusal(long long draft_id) {
  auto& conn = db::get_conn();
  auto draft = conn.one("SELECT account_id, to_addrs, cc_addrs, bcc_addrs FROM user_drafts WHERE id = ?", {draft_id});
  if (!draft) return "";
  if (conn.scalar("SELECT COUNT(*) FROM user_draft_attachments WHERE draft_id = ?", {draft_id}).value_or(0) > 0)
    return "带附件的草稿需用户批准后发送";
  const long long account = draft->integer("account_id");
  for (const char* col : {"to_addrs", "cc_addrs", "bcc_addrs"}) {
    for (const auto& address : contacts::extract_addresses(draft->text(col))) {
      if (!trusted_recipient(address, account))
        return "收件人 " + address + " 不是用户从该账号写过信或亲手添加的联系人，需用户批准后发送";
    }
  }
  return "";
}

}  // namespace velmo::compose
