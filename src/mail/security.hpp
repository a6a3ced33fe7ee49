// Which kind of TLS a mail connection uses when the account leaves it to us
// ("自动"). Servers differ: most use implicit TLS on 993 and 465 and STARTTLS on
// 143, 587 and 25, but some providers run implicit TLS on other ports (994,
// for one), and a server that waits for the TLS handshake says nothing to a
// client that waits for its greeting, so guessing wrong must not cost the
// whole time-out.
//
// The rule: on the conventional STARTTLS ports a short probe connection first
// checks that the server greets in plain text at once (a silent server is
// taken to wait for TLS); on every other port implicit TLS is tried first,
// and when its handshake fails the way it does against a plain-text server
// (the server's greeting is no TLS record) STARTTLS is tried next. What worked
// is remembered per server and port for the life of the process, so only the
// first connection pays for finding out.
//
// Thread-safe (the remembered modes sit behind their own mutex).
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mail_config.hpp"
#include "mail/proxy.hpp"

namespace velmo::mail {

// How long a probe waits for a plain-text greeting.
inline constexpr Millis GREETING_PROBE_WAIT{3000};

// "auto", "ssl", "starttls" (as stored and sent by the front end); nothing for
// anything else.
std::optional<Security> parse_security(std::string_view text);
const char* security_name(Security security);

// The modes to try in order: a chosen one alone; for `automatic` see above.
// `probe` answers whether the server greets in plain text within the wait.
std::vector<Security> security_attempts(Security chosen, const std::string& host, int port,
                                        const std::function<bool()>& probe);

// Whether the server at host:port greets in plain text within `wait` (through
// the proxy when one is given). False when it stays silent or cannot be reached.
bool greets_in_plain_text(const std::string& host, int port, const std::optional<ProxySettings>& proxy,
                          Millis wait = GREETING_PROBE_WAIT);

// True for a failed TLS handshake that a plain-text server causes (as opposed
// to a certificate that is refused): the next mode is worth trying.
bool plain_text_peer(std::string_view tls_error);

// Remembers (or forgets, with nothing) what worked for host:port.
void remember_security(const std::string& host, int port, std::optional<Security> security);

}  // namespace velmo::mail
