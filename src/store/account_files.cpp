// Account directories and safe attachment names.
#include "store/account_files.hpp"

#include <optional>
#include <system_error>

#include "db/connection.hpp"
#include "util/config.hpp"
#include "util/text.hpp"

namespace velmo::store {
namespace {

// A directory named by a row id: digits only.
std::optional<long long> _id_dir(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  std::string name = entry.path().filename().string();
  long long id = 0;
  if (!entry.is_directory(ec) || name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
      !text::parse_int64(name, id)) {
    return std::nullopt;
  }
  return id;
}

bool _unsafe(unsigned char c) {
  switch (c) {
    case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      // CR and LF are named by the rule; NUL and the other control characters
      // cannot be part of a name the file system and the browser agree on.
      return c < 0x20 || c == 0x7f;
  }
}

// Bytes of a UTF-8 prefix no longer than `max` that ends on a character boundary.
size_t _boundary(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string _cut(const std::string& name) {
  if (name.size() <= MAX_ATTACHMENT_NAME_BYTES) return name;
  // Keep a short extension so the file still opens with the right program.
  size_t dot = name.rfind('.');
  std::string ext;
  if (dot != std::string::npos && name.size() - dot <= 16) ext = name.substr(dot);
  std::string_view stem(name.data(), name.size() - ext.size());
  return std::string(stem.substr(0, _boundary(stem, MAX_ATTACHMENT_NAME_BYTES - ext.size()))) + ext;
}

}  // namespace

std::filesystem::path account_dir(long long account_id) {
  return config::data_dir() / "accounts" / std::to_string(account_id);
}

std::filesystem::path attachments_dir(long long account_id, long long email_id) {
  return account_dir(account_id) / "attachments" / std::to_string(email_id);
}

std::string safe_attachment_name(std::string_view name, size_t index) {
  std::string valid = text::to_valid_utf8(text::trim(name));
  std::string out;
  out.reserve(valid.size());
  bool in_run = false;
  for (char c : valid) {
    if (_unsafe(static_cast<unsigned char>(c))) {
      if (!in_run) out.push_back('_');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  out = _cut(out);
  if (out.empty()) return "attachment-" + std::to_string(index);
  return out;
}

void delete_account_files(long long account_id) {
  std::error_code ec;
  std::filesystem::remove_all(account_dir(account_id), ec);
}

void delete_attachment_dirs(long long account_id, const std::vector<long long>& email_ids) {
  for (long long id : email_ids) {
    std::error_code ec;
    std::filesystem::remove_all(attachments_dir(account_id, id), ec);
  }
}

long long remove_orphan_account_files() {
  db::Connection& c = db::get_conn();
  long long removed = 0;
  std::error_code ec;
  auto root = config::data_dir() / "accounts";
  if (!std::filesystem::is_directory(root, ec)) return 0;
  for (const auto& account : std::filesystem::directory_iterator(root, ec)) {
    auto account_id = _id_dir(account);
    if (!account_id) continue;
    if (!c.one("SELECT 1 FROM accounts WHERE id = ?", {*account_id})) {
      std::error_code rm;
      std::filesystem::remove_all(account.path(), rm);
      if (!rm) ++removed;
      continue;
    }
    auto attachments = account.path() / "attachments";
    if (!std::filesystem::is_directory(attachments, ec)) continue;
    for (const auto& message : std::filesystem::directory_iterator(attachments, ec)) {
      auto email_id = _id_dir(message);
      if (!email_id || c.one("SELECT 1 FROM emails WHERE id = ? AND account_id = ?", {*email_id, *account_id})) {
        continue;
      }
      std::error_code rm;
      std::filesystem::remove_all(message.path(), rm);
      if (!rm) ++removed;
    }
  }
  return removed;
}

}  // namespace velmo::store
