// PKCE, the authorization URL and the in-memory table of browser sign-ins under
// way. A flow's state is the only key the callback brings back, so it is an
// unguessable random value; the verifier serves one callback only, and a flow
// older than FLOW_TTL_SECONDS is gone.
#include <openssl/sha.h>

#include <map>
#include <mutex>

#include "mail/oauth.hpp"
#include "security/cipher.hpp"

namespace velmo::mail::oauth {
namespace {

// Runs the local side of a browser sign-in: it makes the random values, builds the authorization
// URL and remembers each flow until its callback. create_flow stores a verifier under a new state;
// the caller derives the challenge from that verifier for build_auth_url, claim_flow hands the
// verifier out once, and settle_flow records the outcome for get_flow to report. All of them share
// one table and hold its mutex while they touch it, and they return copies, so no reference into
// the table escapes. Random values and the digest pass through the Base64 helper here, whose
// characters need no escaping in a URL.
std::string _b64url(std::string_view bytes) {
  std::string s = security::base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// A literal "+" has to become %2B because "+" stands for a space in this format: "a b+c" gives
// "a+b%2Bc". Text outside ASCII is escaped byte by byte, so "中" gives %E4%B8%AD.
std::string _form_escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be invalid for isalnum and would give a negative index
  // into hex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct FlowTable {
  std::mutex mu;
  std::map<std::string, Flow> flows;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
FlowTable& _table() {
  static FlowTable t;
  return t;
}

// The limit itself still counts: a flow created at 1000 is alive at 1600 and gone at 1601.
bool _alive(const Flow& f, double now) { return now - f.created <= FLOW_TTL_SECONDS; }

}  // namespace

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Each field adds at least "=", so out is empty only before the first one and no separator is
    // lost, even for empty keys and values.
    if (!out.empty()) out += '&';
    out += _form_escape(k) + "=" + _form_escape(v);
  }
  return out;
}

std::string challenge_from_verifier(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash runs over the verifier's characters, not over the random bytes behind them, because
  // the provider sees only the text and hashes that.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return _b64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::pair<std::string, std::string> pkce_pair() {
  std::string verifier = _b64url(security::random_bytes(48));
  return {verifier, challenge_from_verifier(verifier)};
}

std::string build_auth_url(const OAuthProvider& provider, std::string_view client_id, std::string_view redirect_uri,
                           std::string_view state, std::string_view code_challenge) {
  std::vector<std::pair<std::string, std::string>> params = {{"client_id", std::string(client_id)},
                                                             {"redirect_uri", std::string(redirect_uri)},
                                                             {"response_type", "code"},
                                                             {"scope", provider.scope},
                                                             {"state", std::string(state)},
                                                             {"code_challenge", std::string(code_challenge)},
                                                             {"code_challenge_method", "S256"}};
  // Provider extras go last and are not checked against the names above. The "?" is added without
  // a look at auth_url, so that URL must not carry a query of its own.
  params.insert(params.end(), provider.extra_auth_params.begin(), provider.extra_auth_params.end());
  return provider.auth_url + "?" + form_encode(params);
}

std::pair<std::string, Flow> create_flow(const std::string& email, const std::string& provider,
                                         const std::string& redirect_uri, double now) {
  Flow f;
  f.email = email;
  f.provider = provider;
  // Only the verifier is kept; the challenge can be computed from it again at any time with
  // challenge_from_verifier.
  f.code_verifier = pkce_pair().first;
  f.redirect_uri = redirect_uri;
  f.created = now;
  // 24 random bytes give a state of 32 characters. It is made before the lock is taken, so the
  // table is not held up by the random source.
  std::string state = _b64url(security::random_bytes(24));
  FlowTable& t = _table();
  std::lock_guard<std::mutex> lock(t.mu);
  // This is the only place that erases flows. The other functions treat an expired flow as missing
  // but leave it in the table until the next sign-in starts.
  std::erase_if(t.flows, [&](const auto& kv) { return !_alive(kv.second, now); });
  t.flows[state] = f;
  return {state, f};
}

std::optional<Flow> get_flow(const std::string& state, double now) {
  FlowTable& t = _table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.flows.find(state);
  if (it == t.flows.end() || !_alive(it->second, now)) return std::nullopt;
  return it->second;
}

std::optional<Flow> claim_flow(const std::string& state, double now) {
  FlowTable& t = _table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.flows.find(state);
  if (it == t.flows.end() || !_alive(it->second, now)) return std::nullopt;
  // The verifier is tested as well as the status because a claimed flow stays "pending" until
  // settle_flow runs; the empty verifier is what marks it as taken.
  if (it->second.status != "pending" || it->second.code_verifier.empty()) return std::nullopt;
  // The copy must come before the clear, or the caller would get no verifier. Test, copy and clear
  // happen under one lock, so of two callbacks with the same state only one succeeds.
  Flow claimed = it->second;
  it->second.code_verifier.clear();
  return claimed;
}

void settle_flow(const std::string& state, bool ok, const std::string& detail) {
  FlowTable& t = _table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.flows.find(state);
  // The flow may have been pruned while its callback was being handled; there is then nobody to
  // report to.
  if (it == t.flows.end()) return;
  // Also covers a flow that is settled without having been claimed, for instance after a refusal:
  // it cannot be claimed afterwards.
  it->second.code_verifier.clear();
  it->second.status = ok ? "done" : "error";
  it->second.detail = detail;
}

}  // namespace velmo::mail::oauth
