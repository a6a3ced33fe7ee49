// Contacts and groups over the contacts, contact_groups and
// contact_group_members tables. See contacts.hpp for the contract.
#include "contacts/contacts.hpp"

#include <algorithm>
#include <unordered_set>

#include "db/connection.hpp"
#include "db/setting_keys.hpp"
#include "mail/accounts.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace velmo::contacts {

namespace {

// Aggregate columns over the rows of one address (the GROUP BY email of every
// listing); text MAX lets a non-empty value win over an empty one.
constexpr const char* AGG_COLUMNS =
    "MIN(id) AS id, email, MAX(name) AS name, MAX(phone) AS phone, MAX(notes) AS notes, "
    "GROUP_CONCAT(DISTINCT source) AS sources, SUM(use_count) AS use_count, "
    "MAX(last_seen_at) AS last_seen_at, MIN(created_at) AS created_at, COUNT(*) AS account_rows";

// These are the columns `_row` reads by name, shared by `contact_rows` and `create_contact`. A new
// `ContactRow` field needs both this list and `_row` changed.
constexpr const char* ROW_COLUMNS =
    "id, account_id, email, name, phone, notes, source, use_count, last_seen_at, created_at";

// Builds a substring pattern in which "%", "_" and the backslash stand for themselves, so "a_b"
// becomes "%a\_b%" and does not find "axb". It works only with `ESCAPE '\\'` in the SQL. An empty
// input would give "%%", which filters nothing, so both callers leave the clause out in that case.
std::string _like(std::string_view q) {
  std::string out = "%";
  for (char c : q) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

// Expects a row selected with `AGG_COLUMNS` and grouped by address.
Contact _contact(const db::Row& r) {
  Contact c;
  c.id = r.integer("id");
  c.email = r.text("email");
  c.name = r.text("name");
  c.phone = r.text("phone");
  c.notes = r.text("notes");
  // GROUP_CONCAT joins the distinct sources with commas, so a source value must not contain a
  // comma itself.
  for (const auto& s : text::split(r.text("sources"), ',')) {
    if (!s.empty()) c.sources.push_back(s);
  }
  c.use_count = r.integer("use_count");
  c.last_seen_at = r.opt_text("last_seen_at");
  c.created_at = r.text("created_at");
  c.account_rows = r.integer("account_rows");
  return c;
}

// Reads one stored row, unaggregated; `account_id` stays empty for the global row.
ContactRow _row(const db::Row& r) {
  ContactRow c;
  c.id = r.integer("id");
  c.account_id = r.opt_integer("account_id");
  c.email = r.text("email");
  c.name = r.text("name");
  c.phone = r.text("phone");
  c.notes = r.text("notes");
  c.source = r.text("source");
  c.use_count = r.integer("use_count");
  c.last_seen_at = r.opt_text("last_seen_at");
  c.created_at = r.text("created_at");
  return c;
}

std::string _trimmed(std::string_view s) { return std::string(text::trim(text::to_valid_utf8(s))); }

// Normalised, duplicates dropped, empty pieces skipped.
std::vector<std::string> _unique_emails(const std::vector<std::string>& emails) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& e : emails) {
    std::string n = normalize_email(e);
    // The set takes its own copy of the address before the string is moved into the result, so the
    // order of the two steps matters.
    if (!n.empty() && seen.insert(n).second) out.push_back(std::move(n));
  }
  return out;
}

// Loads one group afresh from the tables. The create, rename and list calls all return what this
// reads, so they agree on which members are visible.
ContactGroup _group(long long group_id) {
  auto& conn = db::get_conn();
  auto row = conn.one("SELECT id, name, created_at FROM contact_groups WHERE id = ?", {group_id});
  if (!row) throw Error(ErrorKind::not_found, GROUP_NOT_FOUND);
  ContactGroup g{row->integer("id"), row->text("name"), row->text("created_at"), {}};
  // A membership whose address has no contact row is filtered out here, not deleted;
  // `delete_contact` and `cleanup_members` do the deleting.
  for (const auto& m : conn.all("SELECT m.email FROM contact_group_members m WHERE m.group_id = ? AND "
                                "EXISTS (SELECT 1 FROM contacts c WHERE c.email = m.email) ORDER BY m.email",
                                {group_id})) {
    g.members.push_back(m.text("email"));
  }
  return g;
}

// Returns the trimmed name or throws when it is empty or in use. `except_id` is the group being
// renamed: giving group 3 its own name "Team" again passes, because `id != 3` leaves its row out
// of the search. For a new group the value 0 stands in.
std::string _group_name(std::string_view name, std::optional<long long> except_id) {
  std::string n = _trimmed(name);
  if (n.empty()) throw Error(ErrorKind::invalid_input, GROUP_NAME_EMPTY);
  auto other = db::get_conn().scalar("SELECT id FROM contact_groups WHERE name = ? AND id != ?",
                                     {n, except_id.value_or(0)});
  if (other) throw Error(ErrorKind::invalid_input, GROUP_NAME_TAKEN);
  return n;
}

// Turns an unknown id into a not_found error. Without it, a delete or a member change on a missing
// group would merely affect no rows and look like success.
void _require_group(long long group_id) {
  if (!db::get_conn().scalar("SELECT 1 FROM contact_groups WHERE id = ?", {group_id})) {
    throw Error(ErrorKind::not_found, GROUP_NOT_FOUND);
  }
}

// Ids name single rows, but contacts are shown, edited and deleted by address, so the calls that
// take an id go through here first. Any row of the address will do: if rows 5 and 12 share one,
// `get_contact(12)` returns the aggregate, whose id is 5.
std::string _email_of(long long contact_id) {
  auto email = db::get_conn().one("SELECT email FROM contacts WHERE id = ?", {contact_id});
  if (!email) throw Error(ErrorKind::not_found, CONTACT_NOT_FOUND);
  return email->text("email");
}

}  // namespace

// Addresses are stored and compared with plain `=` in this code, so anything written or looked up
// must pass through here first. Only ASCII letters are lowered; others stay as they are.
std::string normalize_email(std::string_view email) {
  return text::lower_ascii(text::trim(text::to_valid_utf8(email)));
}

bool is_valid_email(std::string_view e) {
  static const util::Regex valid(R"(^[^@\s]+@[^@\s]+\.[^@\s]+\z)");
  return valid.find(e).has_value();
}

void upsert_contact(std::string_view email_in, std::string_view name_in, std::optional<long long> account_id) {
  const std::string email = normalize_email(email_in);
  if (!is_valid_email(email)) return;
  const std::string name = _trimmed(name_in);
  auto& conn = db::get_conn();
  // Two tries: a concurrent first sighting may insert the row between our
  // look-up and our insert; the second pass then finds it and updates.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // NULL never equals anything in SQL, so the global row is looked up as account 0.
    auto row = conn.one("SELECT id, source FROM contacts WHERE COALESCE(account_id, 0) = ? AND email = ?",
                        {account_id.value_or(0), email});
    if (!row) {
      try {
        conn.run("INSERT INTO contacts(account_id, email, name, source, use_count, last_seen_at) "
                 "VALUES (?, ?, ?, 'collected', 1, datetime('now'))",
                 {account_id, email, name});
        return;
      } catch (const db::SqliteError& e) {
        // Only a constraint failure on the first try is taken for a concurrent insert. Any other
        // error, or a second collision, goes to the caller.
        if (!e.is_constraint() || attempt > 0) throw;
        continue;
      }
    }
    // A row that is not merely collected keeps its name, and so does a collected one when this
    // sighting brings none. Otherwise the latest name replaces the old: "Ann" becomes "Ann Lee" if
    // the next mail says so.
    if (row->text("source") != SOURCE_COLLECTED || name.empty()) {
      conn.run("UPDATE contacts SET use_count = use_count + 1, last_seen_at = datetime('now') WHERE id = ?",
               {row->integer("id")});
    } else {
      conn.run("UPDATE contacts SET use_count = use_count + 1, last_seen_at = datetime('now'), name = ? WHERE id = ?",
               {name, row->integer("id")});
    }
    return;
  }
}

bool auto_collect_enabled() {
  // The value may be stored as a boolean, a number or a string, and each form has its own "off":
  // false, 0, "false" or "0". Null and any other type fall through to on.
  const Json v = db::read_setting("contacts_auto_collect");
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return v.get<std::string>() != "false" && v.get<std::string>() != "0";
  return true;
}

bool worth_collecting(std::string_view email_in) {
  static const util::Regex machine(R"(^(no[-_.]?reply|do[-_.]?not[-_.]?reply|mailer[-_.]?daemon)([-_.+][^@]*)?@)");
  const std::string email = normalize_email(email_in);
  if (machine.find(email)) return false;
  // NOCASE is needed because only the address being tested has been lowered; the account's own may
  // be stored with capitals.
  return !db::get_conn().scalar("SELECT 1 FROM accounts WHERE email = ? COLLATE NOCASE", {email});
}

void collect_sender(std::string_view sender_email, std::string_view sender_name, long long account_id, bool list_mail) {
  // The cheapest test comes first: list mail is dropped before the setting or the accounts table
  // is read.
  if (!list_mail && auto_collect_enabled() && worth_collecting(sender_email)) {
    upsert_contact(sender_email, sender_name, account_id);
  }
}

// Runs in two passes: the first creates or refreshes the contact rows, the second raises
// `written_count` on them. With collection off neither runs and the result is 0.
int collect_addresses(std::string_view raw, long long account_id) {
  if (!auto_collect_enabled()) return 0;
  int handled = 0;
  for (const auto& piece : mail::split_addresses(raw)) {
    // Counted before the address is judged, so machine senders and the user's own addresses are
    // included in the result.
    ++handled;
    const size_t lt = piece.rfind('<');
    if (piece.back() == '>' && lt != std::string::npos) {
      std::string name = _trimmed(std::string_view(piece).substr(0, lt));
      // The length test keeps a lone quote mark, which is both first and last character, from
      // making `size() - 2` wrap around.
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
      const std::string_view address = std::string_view(piece).substr(lt + 1, piece.size() - lt - 2);
      if (worth_collecting(address)) upsert_contact(address, name, account_id);
    } else if (worth_collecting(piece)) {
      upsert_contact(piece, "", account_id);
    }
  }
  // Each address the user wrote to counts once more as written to.
  for (const auto& email : extract_addresses(raw)) {
    // Must follow the loop, since a first-time recipient has no row before it. An address without
    // a row is passed over. The list is free of duplicates here, so an address given twice adds 2
    // to `use_count` but 1 to `written_count`.
    db::get_conn().run("UPDATE contacts SET written_count = written_count + 1 WHERE COALESCE(account_id, 0) = ? AND email = ?",
                       {account_id, email});
  }
  return handled;
}

std::vector<std::string> extract_addresses(std::string_view raw) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& piece : mail::split_addresses(raw)) {
    std::string_view p = piece;
    const size_t lt = p.rfind('<');
    if (p.back() == '>' && lt != std::string_view::npos) p = p.substr(lt + 1, p.size() - lt - 2);
    std::string n = normalize_email(p);
    if (!n.empty() && seen.insert(n).second) out.push_back(std::move(n));
  }
  return out;
}

// With an empty query the filter is left out, and the result is the user's top correspondents.
std::vector<Suggestion> suggest(std::string_view q_in, int limit) {
  limit = std::clamp(limit, 1, 20);
  const std::string q = normalize_email(q_in);
  std::string sql =
      "SELECT email, MAX(name) AS name, SUM(use_count) AS use_count FROM contacts";
  std::vector<db::Param> params;
  if (!q.empty()) {
    // The match picks addresses, not rows, so the sums and the name still cover the rows of an
    // address whose own name did not match.
    sql += " WHERE email IN (SELECT email FROM contacts WHERE email LIKE ? ESCAPE '\\' OR name LIKE ? ESCAPE '\\')";
    params.push_back(_like(q));
    params.push_back(_like(q));
  }
  // Whom the user writes to most comes first; then whoever appears most.
  sql += " GROUP BY email ORDER BY SUM(written_count) DESC, SUM(use_count) DESC, MAX(last_seen_at) DESC LIMIT ?";
  params.push_back(limit);
  std::vector<Suggestion> out;
  for (const auto& r : db::get_conn().all_vec(sql, params)) {
    out.push_back({r.text("email"), r.text("name"), r.integer("use_count")});
  }
  return out;
}

// Builds the statement piece by piece; `WHERE 1` lets each filter begin with AND. The parameters
// are bound by position, so each push must stay in the order of its "?" in the text.
std::vector<Contact> list_contacts_agg(const ContactListQuery& query) {
  std::string sql = std::string("SELECT ") + AGG_COLUMNS + " FROM contacts WHERE 1";
  std::vector<db::Param> params;
  const std::string q = _trimmed(query.q);
  if (!q.empty()) {
    sql += " AND email IN (SELECT email FROM contacts WHERE email LIKE ? ESCAPE '\\' OR name LIKE ? ESCAPE '\\')";
    params.push_back(_like(q));
    params.push_back(_like(q));
  }
  // The filters also choose whole addresses. One with both a collected and a hand-added row is
  // listed under either view, with the counts of both rows.
  if (query.source == VIEW_AUTO) {
    sql += " AND email IN (SELECT email FROM contacts WHERE source = 'collected')";
  } else if (query.source == VIEW_MANUAL) {
    sql += " AND email IN (SELECT email FROM contacts WHERE source <> 'collected')";
  }
  if (query.group_id) {
    sql += " AND email IN (SELECT email FROM contact_group_members WHERE group_id = ?)";
    params.push_back(*query.group_id);
  }
  if (query.ungrouped) sql += " AND email NOT IN (SELECT email FROM contact_group_members)";
  sql += " GROUP BY email ORDER BY SUM(use_count) DESC, MAX(last_seen_at) DESC, MIN(id) DESC LIMIT ?";
  params.push_back(std::clamp(query.limit, 1, 500));
  std::vector<Contact> out;
  for (const auto& r : db::get_conn().all_vec(sql, params)) out.push_back(_contact(r));
  return out;
}

// A CASE without ELSE yields NULL, which COUNT skips. An address can be both collected and manual,
// so those two numbers may add up to more than `all`. An aggregate without GROUP BY returns one
// row even for an empty table, so `r` needs no test.
ContactCounts view_counts() {
  auto r = db::get_conn().one(
      "SELECT COUNT(DISTINCT email) AS all_, "
      "COUNT(DISTINCT CASE WHEN source = 'collected' THEN email END) AS auto_, "
      "COUNT(DISTINCT CASE WHEN source <> 'collected' THEN email END) AS manual_, "
      "COUNT(DISTINCT CASE WHEN email NOT IN (SELECT email FROM contact_group_members) THEN email END) AS ungrouped_ "
      "FROM contacts");
  return {r->integer("all_"), r->integer("auto_"), r->integer("manual_"), r->integer("ungrouped_")};
}

// `account_id IS NOT NULL` is 0 for the global row and 1 for the others, which sorts the global
// row first.
std::vector<ContactRow> contact_rows(std::string_view email) {
  std::vector<ContactRow> out;
  for (const auto& r : db::get_conn().all(std::string("SELECT ") + ROW_COLUMNS +
                                              " FROM contacts WHERE email = ? "
                                              "ORDER BY account_id IS NOT NULL, account_id",
                                          {normalize_email(email)})) {
    out.push_back(_row(r));
  }
  return out;
}

Contact aggregate_of(std::string_view email) {
  // The GROUP BY matters even for a single address: without it an unknown one would yield a row of
  // NULLs instead of no row, and the not_found below would never be thrown.
  auto r = db::get_conn().one(std::string("SELECT ") + AGG_COLUMNS + " FROM contacts WHERE email = ? GROUP BY email",
                              {normalize_email(email)});
  if (!r) throw Error(ErrorKind::not_found, CONTACT_NOT_FOUND);
  return _contact(*r);
}

Contact get_contact(long long contact_id) { return aggregate_of(_email_of(contact_id)); }

// Only the global row counts as existing, so an address already collected by an account can still
// be added by hand; the two then show as one contact. The new row starts with no sightings.
ContactRow create_contact(std::string_view email_in, std::string_view name, std::string_view phone,
                          std::string_view notes, std::string_view source) {
  const std::string email = normalize_email(email_in);
  if (!is_valid_email(email)) throw Error(ErrorKind::invalid_input, EMAIL_INVALID);
  return db::tx([&](db::Connection& conn) {
    if (conn.scalar("SELECT 1 FROM contacts WHERE account_id IS NULL AND email = ?", {email})) {
      throw Error(ErrorKind::invalid_input, EMAIL_EXISTS);
    }
    conn.run("INSERT INTO contacts(account_id, email, name, phone, notes, source, use_count) "
             "VALUES (NULL, ?, ?, ?, ?, ?, 0)",
             {email, _trimmed(name), _trimmed(phone), _trimmed(notes), std::string(source)});
    // Read back because `created_at` is filled in by the table, not by the insert.
    auto row = conn.one(std::string("SELECT ") + ROW_COLUMNS + " FROM contacts WHERE id = ?", {conn.last_insert_id()});
    return _row(*row);
  });
}

// Applies the patch to all rows of the address, not just the one named by the id. The new address
// is validated before the transaction opens, and fields absent from the patch are left alone.
Contact update_contact(long long contact_id, const ContactPatch& patch, std::string_view source) {
  std::string email = _email_of(contact_id);
  std::optional<std::string> new_email;
  if (patch.email) {
    new_email = normalize_email(*patch.email);
    if (!is_valid_email(*new_email)) throw Error(ErrorKind::invalid_input, EMAIL_INVALID);
  }
  db::tx([&](db::Connection& conn) {
    if (new_email && *new_email != email) {
      // Looks at the rows of every account, unlike `create_contact`: renaming onto a known address
      // would merge two contacts.
      if (conn.scalar("SELECT 1 FROM contacts WHERE email = ?", {*new_email})) {
        throw Error(ErrorKind::invalid_input, EMAIL_EXISTS);
      }
      conn.run("UPDATE contacts SET email = ? WHERE email = ?", {*new_email, email});
      // A membership of the new address in the same group cannot exist (the
      // address had no contact), but a stale member row may: keep one.
      conn.run("UPDATE OR IGNORE contact_group_members SET email = ? WHERE email = ?", {*new_email, email});
      // Removes the old memberships that the ignored updates left behind.
      conn.run("DELETE FROM contact_group_members WHERE email = ?", {email});
      // The statements below and the final `aggregate_of` select by this variable, so it must
      // follow the rename.
      email = *new_email;
    }
    if (patch.name) conn.run("UPDATE contacts SET name = ? WHERE email = ?", {_trimmed(*patch.name), email});
    // An empty patch leaves the source as it was; any supplied field sets it, even if its value is
    // unchanged.
    if (patch.name || patch.email || patch.phone || patch.notes) {
      conn.run("UPDATE contacts SET source = ? WHERE email = ?", {std::string(source), email});
    }
    if (patch.phone) conn.run("UPDATE contacts SET phone = ? WHERE email = ?", {_trimmed(*patch.phone), email});
    if (patch.notes) conn.run("UPDATE contacts SET notes = ? WHERE email = ?", {_trimmed(*patch.notes), email});
  });
  return aggregate_of(email);
}

// Deletes the address for every account, then clears memberships left without a contact. The order
// matters: before the first delete, the address would still count as present.
void delete_contact(long long contact_id) {
  const std::string email = _email_of(contact_id);
  db::tx([&](db::Connection& conn) {
    conn.run("DELETE FROM contacts WHERE email = ?", {email});
    conn.run("DELETE FROM contact_group_members WHERE email NOT IN (SELECT email FROM contacts)");
  });
}

std::vector<ContactGroup> list_groups() {
  std::vector<ContactGroup> out;
  for (const auto& r : db::get_conn().all("SELECT id FROM contact_groups ORDER BY id")) {
    out.push_back(_group(r.integer("id")));
  }
  return out;
}

// The name check runs inside the same transaction as the insert. The group is read back
// afterwards, with no members yet.
ContactGroup create_group(std::string_view name) {
  const long long id = db::tx([&](db::Connection& conn) {
    conn.run("INSERT INTO contact_groups(name) VALUES (?)", {_group_name(name, std::nullopt)});
    return conn.last_insert_id();
  });
  return _group(id);
}

ContactGroup rename_group(long long group_id, std::string_view name) {
  _require_group(group_id);
  db::tx([&](db::Connection& conn) {
    conn.run("UPDATE contact_groups SET name = ? WHERE id = ?", {_group_name(name, group_id), group_id});
  });
  return _group(group_id);
}

// Removes the memberships along with the group; the contacts themselves stay.
void delete_group(long long group_id) {
  _require_group(group_id);
  db::tx([&](db::Connection& conn) {
    conn.run("DELETE FROM contact_group_members WHERE group_id = ?", {group_id});
    conn.run("DELETE FROM contact_groups WHERE id = ?", {group_id});
  });
}

int add_members(long long group_id, const std::vector<std::string>& emails) {
  _require_group(group_id);
  return db::tx([&](db::Connection& conn) {
    int added = 0;
    for (const auto& e : _unique_emails(emails)) {
      if (!conn.scalar("SELECT 1 FROM contacts WHERE email = ?", {e})) continue;
      added += conn.run("INSERT OR IGNORE INTO contact_group_members(group_id, email) VALUES (?, ?)", {group_id, e});
    }
    return added;
  });
}

// Does not ask whether a contact exists, so a hidden membership can be removed too, and is
// counted.
int remove_members(long long group_id, const std::vector<std::string>& emails) {
  _require_group(group_id);
  return db::tx([&](db::Connection& conn) {
    int removed = 0;
    for (const auto& e : _unique_emails(emails)) {
      removed += conn.run("DELETE FROM contact_group_members WHERE group_id = ? AND email = ?", {group_id, e});
    }
    return removed;
  });
}

// Covers all groups at once.
int cleanup_members() {
  return db::get_conn().run("DELETE FROM contact_group_members WHERE email NOT IN (SELECT email FROM contacts)");
}

}  // namespace velmo::contacts
