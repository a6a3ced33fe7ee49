// Leaving a mailing list from one of its messages: the ways its
// List-Unsubscribe header (RFC 2369) offers, and carrying one out when the
// user asks. Nothing is fetched or sent before that: a message only says
// which ways exist.
//
//   one_click  an https address and List-Unsubscribe-Post (RFC 8058): one
//              POST of "List-Unsubscribe=One-Click", no redirects followed,
//              never to a loopback, private or link-local address (a hostile
//              message must not make the user's click reach a service on the
//              user's own network);
//   mailto     a message from the account to the given address, with the
//              subject and body the address carries;
//   open_url   an https address, handed back for the user to open.
#pragma once
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velmo::mailbox {

// Carries out `method` for the message: {"ok": true, "method": ..., "url"?}.
// Throws Error: not_found (no message), invalid_input (a way it does not
// offer), upstream_failure (the list's server refused or failed).
Json unsubscribe(long long email_id, const std::string& method);

}  // namespace velmo::mailbox
