// Reading one message's source from its server (see email_source.hpp).
#include "mailbox/email_source.hpp"

#include "db/connection.hpp"
#include "mail/accounts.hpp"
#include "mail/imap/client.hpp"
#include "mail/imap/errors.hpp"
#include "store/email_error.hpp"
#include "util/error.hpp"

namespace velmo::mailbox {

// Looks up the account, folder and UID locally, then fetches the bytes over a session opened for
// this call. Nothing is written to the database.
EmailSource email_source(long long email_id) {
  auto row = db::get_conn().one("SELECT account_id, folder, uid, subject FROM emails WHERE id = ?", {email_id});
  if (!row) throw store::EmailError(ErrorKind::not_found, store::EMAIL_NOT_FOUND);
  std::optional<mail::imap::RawMessage> raw;
  try {
    auto session = mail::open_imap(mail::load_account(row->integer("account_id")));
    raw = mail::imap::fetch_raw(*session, row->text("folder"), row->integer("uid"));
  } catch (const Error&) {
    // Must come before the general handler, so an Error keeps its own kind instead of turning into
    // an upstream failure.
    throw;
  } catch (const std::exception& e) {
    throw Error(ErrorKind::upstream_failure, std::string("无法从服务器读取原文：") + e.what());
  }
  // The local row exists but the fetch found no message under its UID.
  if (!raw) throw store::EmailError(ErrorKind::not_found, "服务器上已没有这封邮件");
  return EmailSource{std::move(raw->bytes), raw->truncated_from.has_value(), row->text("subject")};
}

}  // namespace velmo::mailbox
