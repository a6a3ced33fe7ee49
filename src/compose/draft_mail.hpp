// The message a stored draft makes, shared by sending and by the copy kept in
// the server's Drafts folder.
#pragma once
#include "db/sqlite.hpp"
#include "mail/accounts.hpp"
#include "mail/smtp.hpp"

namespace velmo::compose {

// Addresses as written (split as addresses are), subject, the account's From
// name, the body (AI drafts with the account's signature; cleaned, decorated,
// wrapped) and its plain text, In-Reply-To for a reply to a stored message
// with a Message-ID (never for a forward), and the attachment files that still
// exist under their uploaded names. Recipients are not checked here.
mail::OutgoingMail draft_mail(const db::Row& draft, const mail::AccountHandle& handle);

}  // namespace velmo::compose
