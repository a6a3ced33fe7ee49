// Folder listing, UIDVALIDITY and the special folders.
#include "mail/imap/client.hpp"
#include "mail/imap/utf7.hpp"
#include "util/text.hpp"

namespace velmo::mail::imap {
namespace {

// Makes two passes over one listing, so a folder the server flagged wins over an earlier one that
// merely has a matching name. In the name pass the first folder in listing order that contains
// some keyword is returned. Only the server's text is lower-cased, so marker and keywords must be
// passed in lower case.
std::optional<std::string> _find_special_folder(ImapSession& session, std::string_view marker,
                                                std::initializer_list<std::string_view> keywords) {
  std::vector<Folder> folders = list_folders(session);
  for (const auto& f : folders) {
    for (const auto& flag : f.flags) {
      if (text::lower_ascii(flag) == marker) return f.name;
    }
  }
  for (const auto& f : folders) {
    std::string name = text::lower_ascii(f.name);
    for (auto k : keywords) {
      // A substring is enough: "Sent Items" matches "sent".
      if (name.find(k) != std::string::npos) return f.name;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<Folder> list_folders(ImapSession& session) {
  CommandResult r = session.run(cmd_list("", "*"));
  std::vector<Folder> out;
  for (auto& resp : r.untagged) {
    auto* list = std::get_if<ListResponse>(&resp);
    // Other untagged responses may arrive among the LIST answers and are passed over.
    if (!list) continue;
    Folder f;
    f.name = mailbox_display_name(list->name);
    f.delim = text::to_valid_utf8(list->delimiter);
    for (auto& flag : list->flags) f.flags.push_back(text::to_valid_utf8(flag));
    out.push_back(std::move(f));
  }
  return out;
}

// Nothing is returned for a refused command, an answer without the item and an exception alike, so
// callers cannot tell these apart.
std::optional<long long> get_uidvalidity(ImapSession& session, const std::string& folder) {
  try {
    CommandResult r = session.execute(cmd_status(folder, "UIDVALIDITY"));
    if (!r.ok()) return std::nullopt;
    for (const auto& resp : r.untagged) {
      if (const auto* st = std::get_if<MailboxStatusResponse>(&resp)) {
        // The key can be spelled one way because the response parser upper-cases item names.
        if (auto it = st->items.find("UIDVALIDITY"); it != st->items.end()) return static_cast<long long>(it->second);
      }
    }
  } catch (const std::exception& e) {
    session.logger().debug("STATUS {} failed: {}", folder, e.what());
  }
  return std::nullopt;
}

std::optional<std::string> find_trash_folder(ImapSession& session) {
  return _find_special_folder(session, "\\trash", {"trash", "已删除", "deleted"});
}

std::optional<std::string> find_drafts_folder(ImapSession& session) {
  return _find_special_folder(session, "\\drafts", {"drafts", "草稿箱", "草稿"});
}

std::optional<std::string> find_sent_folder(ImapSession& session) {
  return _find_special_folder(session, "\\sent", {"sent", "已发送"});
}

}  // namespace velmo::mail::imap
