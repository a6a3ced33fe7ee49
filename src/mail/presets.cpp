// Preset table and probing. The autoconfiguration document is parsed with
// libxml2 without network access and without entity substitution, so a hostile
// document cannot make the parser fetch or expand anything.
#include "mail/presets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <idn2.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "util/http_client.hpp"
#include "util/text.hpp"

namespace velmo::mail {

// Finds IMAP and SMTP settings for an address, either from a fixed table or by asking the network.
// match_provider compares the domain with the table and does no I/O. probe_server first converts
// and checks the domain, then tries published autoconfiguration documents, and only if these give
// nothing tries connections to usual host names. Both ways yield a ProviderPreset, and a probe
// returns one only when it has found both an incoming and an outgoing server. The ProbeNetwork
// argument supplies the time-outs and may redirect URLs and endpoints.
const char* const MANUAL_NOTE =
    "未识别的服务商：请查阅邮箱帮助页，手动填写 IMAP/SMTP 服务器与端口，密码通常为授权码或应用密码";

// The table is built on first use and lives until the program ends, so the reference may be kept.
// Entries are filled by position: name, domains, IMAP host and port, SMTP host and port, note.
// Domains must be in lower case, as match_provider compares them with a lower-cased domain.
const std::vector<ProviderPreset>& presets() {
  static const std::vector<ProviderPreset> table = {
      {"QQ 邮箱", {"qq.com", "foxmail.com", "vip.qq.com"}, "imap.qq.com", 993, "smtp.qq.com", 465,
       "需在 QQ 邮箱网页版设置-账号中开启 IMAP/SMTP 服务；密码填短信获取的授权码（非 QQ 密码）"},
      {"网易 163", {"163.com"}, "imap.163.com", 993, "smtp.163.com", 465,
       "需开启 IMAP/SMTP；密码填授权码（非登录密码）。163 授权码有有效期，失效后 Velmo 会提醒你重新授权"},
      {"网易 126", {"126.com"}, "imap.126.com", 993, "smtp.126.com", 465, "需开启 IMAP/SMTP；密码填授权码"},
      {"网易 yeah.net", {"yeah.net"}, "imap.yeah.net", 993, "smtp.yeah.net", 465, "需开启 IMAP/SMTP；密码填授权码"},
      {"新浪邮箱", {"sina.com", "sina.cn"}, "imap.sina.com", 993, "smtp.sina.com", 465,
       "需开启 IMAP/SMTP；密码填授权码"},
      {"搜狐邮箱", {"sohu.com"}, "imap.sohu.com", 993, "smtp.sohu.com", 465, "需开启 POP3/IMAP/SMTP 服务；密码填授权码"},
      {"移动 139 邮箱", {"139.com"}, "imap.139.com", 993, "smtp.139.com", 465,
       "需在网页版设置中开启 IMAP/SMTP 服务；密码填客户端授权码"},
      {"Gmail", {"gmail.com", "googlemail.com"}, "imap.gmail.com", 993, "smtp.gmail.com", 465,
       "Google 已停用密码直连：推荐使用 OAuth2 授权登录（先在 设置-邮箱账号-OAuth2 配置 Google "
       "client_id，添加账号时点「使用 Google 账号授权」）"},
      {"Outlook / Hotmail", {"outlook.com", "hotmail.com", "live.com", "msn.com"}, "outlook.office365.com", 993,
       "smtp-mail.outlook.com", 587,
       "Microsoft 已停用基础密码认证：推荐使用 OAuth2 授权登录（先在 设置-邮箱账号-OAuth2 配置 Microsoft "
       "client_id）；个人账号还需在 Outlook 网页版 设置-邮件-同步电子邮件 开启 POP/IMAP 与经过身份验证的 SMTP"},
      {"Yahoo Mail", {"yahoo.com"}, "imap.mail.yahoo.com", 993, "smtp.mail.yahoo.com", 465,
       "需在账号安全设置中生成应用密码"},
      {"iCloud 邮箱", {"icloud.com", "me.com", "mac.com"}, "imap.mail.me.com", 993, "smtp.mail.me.com", 587,
       "需在 Apple 账号中生成 App 专用密码"},
      {"Zoho Mail", {"zoho.com", "zohomail.com"}, "imap.zoho.com", 993, "smtp.zoho.com", 465, "需在设置中开启 IMAP 访问"},
      {"Yandex Mail", {"yandex.com", "yandex.ru"}, "imap.yandex.com", 993, "smtp.yandex.com", 465,
       "需在设置中开启 IMAP 并使用应用密码"},
      {"GMX Mail", {"gmx.com", "gmx.net"}, "imap.gmx.com", 993, "mail.gmx.com", 587, "需在设置中开启 POP3/IMAP 访问"},
      {"Fastmail", {"fastmail.com"}, "imap.fastmail.com", 993, "smtp.fastmail.com", 465,
       "需在设置-隐私与安全中生成应用专用密码"},
      {"AOL Mail", {"aol.com"}, "imap.aol.com", 993, "smtp.aol.com", 465, "需在账号安全中生成应用密码"},
      {"阿里云邮箱", {"aliyun.com"}, "imap.aliyun.com", 993, "smtp.aliyun.com", 465,
       "需在网页版设置中开启 IMAP/SMTP；密码填密码或独立密码"},
      {"腾讯企业邮", {"exmail.qq.com"}, "imap.exmail.qq.com", 993, "smtp.exmail.qq.com", 465,
       "需管理员开启 IMAP/SMTP；密码填安全登录客户端专用密码"},
      {"网易企业邮", {"qiye.163.com"}, "imap.qiye.163.com", 993, "smtp.qiye.163.com", 465,
       "需开启 IMAP；密码填客户端授权密码"},
      // The provider's local bridge program runs on this machine.
      {"Proton Mail", {"proton.me", "protonmail.com"}, "127.0.0.1", 1143, "127.0.0.1", 1025,
       "Proton 不开放直连 IMAP，需在本机安装并运行 Proton Mail Bridge 后使用"},
  };
  return table;
}

std::string email_domain(std::string_view email) {
  auto at = email.rfind('@');
  std::string_view domain = at == std::string_view::npos ? email : email.substr(at + 1);
  return text::lower_ascii(text::trim(domain));
}

// Domains must be equal as a whole, which is why "vip.qq.com" has its own place beside "qq.com" in
// the table. If two entries listed one domain, the earlier would win. The caller gets a copy.
std::optional<ProviderPreset> match_provider(std::string_view email) {
  std::string domain = email_domain(email);
  if (domain.empty()) return std::nullopt;
  for (const auto& p : presets()) {
    for (const auto& d : p.domains) {
      if (d == domain) return p;
    }
  }
  return std::nullopt;
}

namespace {

// Lets a unique_ptr own the parsed document, so that it is freed on each way out of the loop in
// _autoconfig.
struct XmlDocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// Looks at direct children only and takes the first with that name. A missing element and an empty
// one both give an empty string.
std::string _child_text(xmlNode* node, const char* name) {
  for (xmlNode* c = node->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST name) == 0) {
      // libxml2 returns an allocated copy here, which has to be freed once the text has been
      // copied into out.
      xmlChar* content = xmlNodeGetContent(c);
      std::string out = content ? reinterpret_cast<const char*>(content) : "";
      xmlFree(content);
      return std::string(text::trim(out));
    }
  }
  return {};
}

// Reads one server element into host and port, or gives nothing when it has no host name or no
// sign of an encrypted connection.
std::optional<std::pair<std::string, int>> _server(xmlNode* node, int default_port) {
  std::string host = _child_text(node, "hostname");
  if (host.empty()) return std::nullopt;
  long long port = default_port;
  std::string port_text = _child_text(node, "port");
  // A missing, unreadable or out-of-range port falls back to the default: "70000" in an IMAP entry
  // becomes 993.
  if (port_text.empty() || !text::parse_int64(port_text, port) || port <= 0 || port > 65535) port = default_port;
  std::string socket_type;
  for (char c : _child_text(node, "socketType")) socket_type += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Either the socket type or a well-known TLS port is enough. Port 143 with STARTTLS passes,
  // while port 143 with "plain" is dropped, so the preset does not suggest it.
  bool secure = socket_type == "SSL" || socket_type == "TLS" || socket_type == "STARTTLS" || port == 993 ||
                port == 465 || port == 587;
  if (!secure) return std::nullopt;
  return std::make_pair(host, static_cast<int>(port));
}

// Visits the siblings from node on and, through recursion, everything below them, in document
// order. A null node ends it at once, so an empty document or a leaf needs no special case.
void _walk(xmlNode* node, std::optional<std::pair<std::string, int>>& imap,
           std::optional<std::pair<std::string, int>>& smtp) {
  for (xmlNode* n = node; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    // xmlGetProp allocates the value, or returns null when the attribute is missing; the missing
    // case becomes an empty string that matches neither type.
    xmlChar* type = xmlGetProp(n, BAD_CAST "type");
    std::string t = type ? reinterpret_cast<const char*>(type) : "";
    xmlFree(type);
    // The first usable server of each kind wins. When _server rejects an entry, imap stays empty
    // and a later entry gets its chance, so a plain server listed first does not hide an encrypted
    // one after it.
    if (!imap && xmlStrcmp(n->name, BAD_CAST "incomingServer") == 0 && t == "imap") imap = _server(n, 993);
    if (!smtp && xmlStrcmp(n->name, BAD_CAST "outgoingServer") == 0 && t == "smtp") smtp = _server(n, 465);
    _walk(n->children, imap, smtp);
  }
}

// Builds the preset for both kinds of probe. The note names the source and asks the user to test
// the connection, because a probed result is only a guess.
std::optional<ProviderPreset> _probed(const std::string& domain, const std::string& imap, int imap_port,
                                      const std::string& smtp, int smtp_port, const char* source) {
  return ProviderPreset{fmt::format("自动探测 · {}", domain),
                        {domain},
                        imap,
                        imap_port,
                        smtp,
                        smtp_port,
                        fmt::format("已自动探测服务器配置（来源：{}），建议点「测试连接」确认后再保存", source)};
}

// Tries the addresses in order and stops at the first document that names both servers. One that
// fails to load or parse, or names only one of them, is skipped. Each request has its own
// time-out, so the two together can take twice as long.
std::optional<ProviderPreset> _autoconfig(const std::string& domain, const ProbeNetwork& net) {
  const std::string urls[] = {
      fmt::format("https://autoconfig.{}/mail/config-v1.1.xml", domain),
      fmt::format("https://{}/.well-known/autoconfig/mail/config-v1.1.xml", domain),
  };
  for (const auto& original : urls) {
    // The hook receives the real address and may return another one to fetch in its place; without
    // a hook the real address is used.
    std::string url = net.autoconfig_url ? net.autoconfig_url(original) : original;
    httpclient::Options o;
    o.timeout = net.autoconfig_timeout;
    o.connect_timeout = net.autoconfig_timeout;
    o.max_body = 1u << 20;
    auto res = httpclient::get(url, o);
    if (!res.ok || res.status != 200) continue;
    // The size fits an int because max_body is set to 1 MiB above. The file name only labels the
    // document for the parser; nothing is read from disk.
    std::unique_ptr<xmlDoc, XmlDocFree> doc(xmlReadMemory(res.body.data(), static_cast<int>(res.body.size()),
                                                          "config-v1.1.xml", nullptr,
                                                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) continue;
    std::optional<std::pair<std::string, int>> imap, smtp;
    _walk(xmlDocGetRootElement(doc.get()), imap, smtp);
    if (imap && smtp) return _probed(domain, imap->first, imap->second, smtp->first, smtp->second, "autoconfig");
  }
  return std::nullopt;
}

// A name lookup that gives up at the deadline. getaddrinfo cannot be
// interrupted, so it runs on a thread of its own that owns its result together
// with the waiter: a lookup given up on finishes later and cleans up alone.
struct Lookup {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  addrinfo* result = nullptr;
  // Runs when the last owner lets go, which may be the waiter or the lookup thread. Either way the
  // address list is freed once.
  ~Lookup() {
    if (result) freeaddrinfo(result);
  }
};

// Null means that the deadline passed first. A lookup that finished but found nothing comes back
// as an object with a null result, so callers have to check both.
std::shared_ptr<Lookup> _resolve(const std::string& host, int port, std::chrono::steady_clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  // The lambda holds copies of the host, the service and the shared pointer, because it may still
  // be running after this function and its caller have returned.
  std::thread([lookup, host, service = std::to_string(port)] {
    addrinfo hints{};
    // With no family set, IPv4 and IPv6 addresses are both returned. The stream type keeps each
    // address from being listed once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) found = nullptr;
    std::lock_guard lock(lookup->m);
    // The result is set before done, and both under the mutex, so a waiter that sees done also
    // sees the final result.
    lookup->result = found;
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  // Declared after lookup, so it is destroyed first: the mutex is released before this function
  // can drop its share of the object that contains it.
  std::unique_lock lock(lookup->m);
  // The predicate handles both a lookup that finished before the wait began and a wake-up without
  // a cause.
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) return nullptr;
  return lookup;
}

// A plain TCP connection, name lookup included, within the time-out; true
// when it was accepted.
bool _reachable(const std::string& host, int port, std::chrono::milliseconds timeout) {
  // One deadline covers the lookup and all connection attempts, so a host with many addresses does
  // not take longer than a host with one.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::shared_ptr<Lookup> lookup = _resolve(host, port, deadline);
  // Reading the result without the lock is fine here: done was seen under the mutex, and the
  // thread writes nothing after setting it.
  if (!lookup || !lookup->result) return false;
  for (addrinfo* ai = lookup->result; ai; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and poll can apply the deadline instead of the
    // system's own, much longer limit.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    bool ok = false;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      // A connection may be complete at once, which can happen with an address on this machine;
      // there is then nothing to wait for.
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Clamped to 0 because a negative time-out would make poll wait forever. With no time left,
      // poll only checks the present state.
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) == 1) {
        // A socket becomes writable when the connection fails as well as when it succeeds.
        // SO_ERROR tells the two apart: it is 0 for success and, for example, ECONNREFUSED for a
        // refusal.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ok = err == 0;
      }
    }
    ::close(fd);
    if (ok) return true;
  }
  return false;
}

// Guesses host names and keeps those that accept a connection. Only ports 993 and 465 are tried.
// It speaks neither TLS nor a mail protocol, so an open port is all that it shows.
std::optional<ProviderPreset> _tcp_probe(const std::string& domain, const ProbeNetwork& net) {
  struct Candidate {
    std::string host;
    int port;
  };
  // The order matters: entries 0 and 1 are for IMAP and 2 and 3 for SMTP, and in each pair the
  // preferred name comes first. The indexes below depend on this.
  const Candidate candidates[] = {{"imap." + domain, 993}, {"mail." + domain, 993},
                                  {"smtp." + domain, 465}, {"mail." + domain, 465}};
  std::vector<std::future<bool>> results;
  for (const auto& c : candidates) {
    auto [host, port] = net.tcp_endpoint ? net.tcp_endpoint(c.host, c.port) : std::make_pair(c.host, c.port);
    // Each attempt runs on its own thread, so the four together take about one time-out instead of
    // four. The arguments are copied, so the loop's variables may go away.
    results.push_back(std::async(std::launch::async, _reachable, host, port, net.tcp_timeout));
  }
  bool ok[4];
  // Waits for all four even if the first ones succeed, so the choice depends on the order of
  // preference and not on which server answers first.
  for (int i = 0; i < 4; ++i) ok[i] = results[static_cast<size_t>(i)].get();
  // If ok is false, true, true, false for example.com, IMAP gets "mail.example.com" and SMTP gets
  // "smtp.example.com".
  std::string imap = ok[0] ? candidates[0].host : ok[1] ? candidates[1].host : "";
  std::string smtp = ok[2] ? candidates[2].host : ok[3] ? candidates[3].host : "";
  if (imap.empty() || smtp.empty()) return std::nullopt;
  // Reports the candidates' own names and ports, even when tcp_endpoint sent the connections
  // somewhere else.
  return _probed(domain, imap, 993, smtp, 465, "主机名试连");
}

// Whether the domain can be a public mail host name (RFC 1123 labels: letters,
// digits and inner hyphens, 1 to 63 each, 253 in all, at least two labels).
// Anything else would be pasted into the probe's URLs and host names as it
// stands, or names no host worth asking (an IP address, a single label).
bool _probe_worthy(const std::string& domain) {
  if (domain.size() > 253) return false;
  size_t labels = 0;
  std::string_view last;
  // Running up to and including the full length makes a trailing dot visible: "example.com." has
  // 12 characters, and the round that starts at 12 finds an empty label and rejects the name. An
  // empty domain fails the same way in the first round.
  for (size_t start = 0; start <= domain.size();) {
    size_t end = domain.find('.', start);
    if (end == std::string::npos) end = domain.size();
    std::string_view label(domain.data() + start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';  // the domain is lower case
      if (!ok) return false;
    }
    ++labels;
    last = label;
    start = end + 1;
  }
  // No top-level domain is all digits: such a name is an IPv4 address, or like one.
  bool numeric = std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
  return labels >= 2 && !numeric;
}

// An internationalised domain (例子.中国) in its ASCII form (IDNA 2008 with the
// UTS #46 mapping, as browsers do); ASCII domains as they are; nothing when
// the name cannot be converted.
std::optional<std::string> _ascii_domain(const std::string& domain) {
  if (std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return domain;
  }
  if (!text::is_valid_utf8(domain)) return std::nullopt;
  char* out = nullptr;
  // The non-transitional mapping keeps letters that the older rules replaced: "faß.de" becomes
  // "xn--fa-hia.de" and not "fass.de", which is a different domain.
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // Takes ownership before the result code is checked, so the buffer is freed on the failure path
  // too.
  std::unique_ptr<char, decltype(&idn2_free)> owned(out, idn2_free);
  if (rc != IDN2_OK || !out) return std::nullopt;
  return text::lower_ascii(out);
}

}  // namespace

// Blocks the calling thread while it probes. The conversion has to come before _probe_worthy,
// which accepts only ASCII letters, digits and hyphens. The preset that comes back carries the
// ASCII form of the domain, not the form that was typed.
std::optional<ProviderPreset> probe_server(std::string_view email, const ProbeNetwork& network) {
  std::optional<std::string> ascii = _ascii_domain(email_domain(email));
  if (!ascii || !_probe_worthy(*ascii)) return std::nullopt;
  const std::string& domain = *ascii;
  try {
    // A published document is preferred because it can name any host and port, while the TCP probe
    // only knows a few usual ones. The TCP probe is skipped when a document was usable.
    if (auto found = _autoconfig(domain, network)) return found;
    return _tcp_probe(domain, network);
  } catch (...) {
    return std::nullopt;  // probing is a suggestion: every failure counts as not found
  }
}

}  // namespace velmo::mail
