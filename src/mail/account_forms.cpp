// The address check and the resolution of the account form.
#include "mail/account_forms.hpp"

#include <algorithm>
#include <cctype>

#include "mail/presets.hpp"
#include "mail/security.hpp"
#include "mail/tls.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace velmo::mail {
namespace {

// Checks what a user typed into an account form and turns it into connection settings, refusing
// bad input with ArgumentError. resolve_account_input validates the trimmed address, finds the
// provider's preset, then settles servers, security and ports in that order, because the default
// ports depend on the security choice. Typed values win over preset ones throughout.
bool _blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A field holding only white space comes out empty, the same as one that was not sent.
std::string _given(const std::optional<std::string>& s) { return s ? std::string(text::trim(*s)) : std::string(); }

}  // namespace

std::string clean_display_name(std::string_view name) {
  std::string out = text::to_valid_utf8(name);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters are 0x80 or higher, so replacing single bytes cannot
    // damage them. Without the cast, a signed char would make them negative and turn them into
    // spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  out = std::string(text::trim(out));
  // The cut can leave a space at the end, hence the second trim.
  if (text::utf8_length(out) > DISPLAY_NAME_MAX) out = std::string(text::trim(text::utf8_prefix(out, DISPLAY_NAME_MAX)));
  return out;
}

Security parse_security_input(const std::optional<std::string>& given) {
  auto parsed = parse_security(given ? text::trim(*given) : std::string_view());
  if (!parsed) throw ArgumentError("加密方式需为 auto、ssl 或 starttls");
  return *parsed;
}

bool is_valid_email(std::string_view email) {
  size_t at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return false;
  std::string_view local = email.substr(0, at), domain = email.substr(at + 1);
  if (local.empty() || std::any_of(local.begin(), local.end(), _blank)) return false;
  if (domain.empty() || std::any_of(domain.begin(), domain.end(), _blank)) return false;
  // The loop skips the first and last characters: "a.b" passes at index 1, while ".com" and "com."
  // find no dot in range.
  for (size_t i = 1; i + 1 < domain.size(); ++i) {
    if (domain[i] == '.') return true;
  }
  return false;
}

bool in_palette(std::string_view color) {
  return std::find(COLOR_PALETTE.begin(), COLOR_PALETTE.end(), color) != COLOR_PALETTE.end();
}

ResolvedAccount resolve_account_input(const AccountInput& input) {
  std::string email(text::trim(input.email));
  if (!is_valid_email(email)) throw ArgumentError("邮箱地址格式不正确");
  std::optional<ProviderPreset> preset = match_provider(email);
  ResolvedAccount out;
  out.cfg.email = email;
  // The password is kept exactly as typed, since spaces may be part of it.
  out.cfg.password = input.password;
  out.cfg.imap_server = _given(input.imap_server);
  if (out.cfg.imap_server.empty() && preset) out.cfg.imap_server = preset->imap_server;
  if (out.cfg.imap_server.empty()) {
    throw ArgumentError(std::string("无法识别服务商，请手动填写 IMAP 服务器。") + MANUAL_NOTE);
  }
  out.cfg.smtp_server = _given(input.smtp_server);
  if (out.cfg.smtp_server.empty() && preset) out.cfg.smtp_server = preset->smtp_server;
  auto port = [](std::optional<long long> given, std::optional<int> preset_port, int fallback) {
    // A typed 0 counts as not given and falls through to the preset's port, then to the fallback.
    if (given && *given != 0) return static_cast<int>(*given);
    return preset_port.value_or(fallback);
  };
  out.cfg.imap_security = parse_security_input(input.imap_security);
  out.cfg.smtp_security = parse_security_input(input.smtp_security);
  out.cfg.smtp_username = _given(input.smtp_username);
  // A preset's port goes with implicit TLS or its own convention; a STARTTLS
  // choice without a port takes the STARTTLS port.
  const bool imap_starttls = out.cfg.imap_security == Security::starttls;
  const bool smtp_starttls = out.cfg.smtp_security == Security::starttls;
  // The preset's port is withheld under STARTTLS: with a preset of 993 and no typed port, STARTTLS
  // gives 143, while a typed 1143 is kept either way.
  out.cfg.imap_port = port(input.imap_port, preset && !imap_starttls ? std::optional<int>(preset->imap_port) : std::nullopt,
                           imap_starttls ? 143 : 993);
  out.cfg.smtp_port = port(input.smtp_port, preset && !smtp_starttls ? std::optional<int>(preset->smtp_port) : std::nullopt,
                           smtp_starttls ? 587 : 465);
  if (preset) out.provider = preset->name;
  if (input.tls_pin_sha256 && !text::trim(*input.tls_pin_sha256).empty()) {
    // The host tested is the resolved one, so this has to come after the server is settled,
    // whether typed or from the preset.
    if (!pinnable_host(out.cfg.imap_server)) throw ArgumentError("只有本机服务器（127.0.0.1 或 localhost）可以指定信任的证书");
    out.cfg.tls_pin_sha256 = normalize_fingerprint(*input.tls_pin_sha256);
    // A malformed fingerprint is refused here; otherwise the account would carry no pin although
    // the user gave one.
    if (!out.cfg.tls_pin_sha256) throw ArgumentError("证书指纹格式不正确，应为 SHA-256 指纹");
  }
  return out;
}

}  // namespace velmo::mail
