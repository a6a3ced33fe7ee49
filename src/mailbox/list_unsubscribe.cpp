// Unsubscribing from a mailing list (see list_unsubscribe.hpp).
#include "mailbox/list_unsubscribe.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "db/connection.hpp"
#include "mail/accounts.hpp"
#include "mail/list_unsubscribe.hpp"
#include "store/email_error.hpp"
#include "util/error.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"

namespace velmo::mailbox {
namespace {

// Carries out the way of leaving a list that the caller names, using the header columns stored
// with the message. For a one-click request, the https address first goes through
// _checked_address, which resolves the host, puts every result to _public and returns the pinned
// entry the POST then connects by. A mailto way becomes an ordinary outgoing message from the
// row's account, and open_url only hands the address back. Failures leave as exceptions, so a
// returned object means that the chosen branch ran to its end.
bool _public(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
    auto in = [&](uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
    return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
             in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10) || ip >= 0xE0000000);
  }
  if (a->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) ||
        IN6_IS_ADDR_SITELOCAL(&v6) || IN6_IS_ADDR_MULTICAST(&v6) || IN6_IS_ADDR_V4MAPPED(&v6))
      return false;
    return (v6.s6_addr[0] & 0xFE) != 0xFC;  // unique local fc00::/7
  }
  return false;
}

// "host:port:address" for libcurl's resolve list: the request goes to the
// address that was checked, not to a second lookup's answer.
std::string _checked_address(const std::string& url) {
  // https://host[:port]/…
  std::string_view rest(url);
  rest.remove_prefix(8);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // With user information in front, the text before the first colon would not be the host, so such
  // addresses are refused rather than parsed.
  if (authority.find('@') != std::string_view::npos) throw Error(ErrorKind::invalid_input, "退订地址不合法");
  // 443 stands unless the authority names a port: "list.example:8443" splits into "list.example"
  // and "8443". Both must equal what libcurl reads from the same URL, or the pinned entry would
  // not apply to the request.
  std::string host(authority), port = "443";
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    host = std::string(authority.substr(0, colon));
    port = std::string(authority.substr(colon + 1));
  }
  if (host.empty()) throw Error(ErrorKind::invalid_input, "退订地址不合法");
  addrinfo hints{};
  // Without a socket type, getaddrinfo may return the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
    throw Error(ErrorKind::upstream_failure, "无法解析退订地址的主机名");
  // Frees the result list on the throws below as well as on return; `found` and `first` point into
  // it and must not outlive it.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  // Tests run the list's server on this machine.
  const char* allow = std::getenv("VELMO_UNSUBSCRIBE_ALLOW_LOCAL");
  // Only the exact value "1" lifts the address check; an unset variable or any other text leaves
  // it on.
  const bool local_ok = allow && std::string(allow) == "1";
  // One non-public result refuses the whole host, even when the first address, the one used below,
  // is public.
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (!local_ok && !_public(a->ai_addr)) throw Error(ErrorKind::forbidden, "退订地址指向本机或内网，已拒绝");
  }
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* first = found->ai_addr;
  const void* raw = first->sa_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(first)->sin_addr)
                                                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(first)->sin6_addr);
  inet_ntop(first->sa_family, raw, text, sizeof text);
  // The entry's own fields are separated by colons, so an IPv6 address has to be bracketed.
  std::string address = first->sa_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
  return host + ":" + port + ":" + address;
}

}  // namespace

// Each branch needs both the method's name and the matching way in the header. An unknown name, or
// a known one that this message lacks, falls through to the invalid_input at the end.
Json unsubscribe(long long email_id, const std::string& method) {
  auto row = db::get_conn().one(
      "SELECT account_id, list_unsubscribe, unsubscribe_one_click FROM emails WHERE id = ?", {email_id});
  if (!row) throw store::EmailError(ErrorKind::not_found, store::EMAIL_NOT_FOUND);
  mail::UnsubscribeWays ways = mail::unsubscribe_ways(row->text("list_unsubscribe"), row->integer("unsubscribe_one_click") != 0);
  if (method == "one_click" && ways.one_click) {
    httpclient::Options o;
    // A redirect could lead to a host that was neither checked nor pinned. A 3xx answer therefore
    // ends as a refusal in the status test below.
    o.follow_redirects = false;
    o.max_body = 64 * 1024;
    o.resolve = {_checked_address(ways.https)};
    httpclient::Result r = httpclient::post(ways.https, "List-Unsubscribe=One-Click", "application/x-www-form-urlencoded", o);
    // Two separate failures: here no usable response came back, below the server answered with a
    // status outside 200 to 299.
    if (!r.ok) throw Error(ErrorKind::upstream_failure, "退订请求未能送达：" + r.error);
    if (r.status < 200 || r.status >= 300) {
      throw Error(ErrorKind::upstream_failure, "邮件列表拒绝了退订请求（HTTP " + std::to_string(r.status) + "）");
    }
    return Json{{"ok", true}, {"method", "one_click"}};
  }
  if (method == "mailto" && !ways.mailto.empty()) {
    mail::Mailto m = *mail::parse_mailto(ways.mailto);
    mail::OutgoingMail out;
    out.to = {m.to};
    out.subject = m.subject;
    // An address that carries no body still gets a non-empty message.
    out.body_text = m.body.empty() ? "unsubscribe" : m.body;
    try {
      mail::send_message(mail::load_account(row->integer("account_id")), out);
    } catch (const Error&) {
      // An Error keeps its own kind and text; only other exceptions are turned into
      // upstream_failure.
      throw;
    } catch (const std::exception& e) {
      throw Error(ErrorKind::upstream_failure, std::string("退订邮件未能发出：") + e.what());
    }
    return Json{{"ok", true}, {"method", "mailto"}, {"address", m.to}};
  }
  if (method == "open_url" && !ways.https.empty()) return Json{{"ok", true}, {"method", "open_url"}, {"url", ways.https}};
  throw Error(ErrorKind::invalid_input, "这封邮件不提供这种退订方式");
}

}  // namespace velmo::mailbox
