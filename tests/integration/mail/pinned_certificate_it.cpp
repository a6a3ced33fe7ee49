// A loopback server whose certificate nothing on this machine vouches for, as
// a local mail bridge presents: the connection test names the certificate's
// SHA-256 fingerprint, an account that pins exactly that certificate reaches
// IMAP and SMTP, and any other certificate is refused. The test servers'
// certificate is made untrusted by leaving out the test CA.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "mail/imap/client.hpp"
#include "mail/smtp.hpp"
#include "mail/tls.hpp"
#include "support/scoped_env.hpp"
#include "mail/net_error.hpp"
#include "support/testenv.hpp"
#include "util/text.hpp"

using namespace velmo;
using namespace velmo::mail;

namespace {

// The fingerprint of the first certificate in a PEM file, read independently
// of the code under test.
std::string file_fingerprint(const std::filesystem::path& pem) {
  std::unique_ptr<FILE, decltype(&fclose)> f(std::fopen(pem.c_str(), "r"), fclose);
  if (!f) return {};
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr), X509_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!cert || X509_digest(cert.get(), EVP_sha256(), md, &len) != 1) return {};
  return format_fingerprint(std::string_view(reinterpret_cast<const char*>(md), len));
}

OutgoingMail note(const std::string& marker) {
  OutgoingMail m;
  m.to = {"to@example.com"};
  m.subject = "桥接 " + marker;
  m.body_text = "正文";
  return m;
}

class PinnedCertificate : public test::MailServerTest {};

}  // namespace

TEST_F(PinnedCertificate, LoopbackServerTrustedByItsFingerprintOnly) {
  test::ScopedEnv scoped;
  scoped.unset("SSL_CERT_FILE").unset("SSL_CERT_DIR");
  std::string user = env().new_user("bridge");
  std::string expected = file_fingerprint(env().cert_chain());
  ASSERT_EQ(expected.size(), 95u);

  MailConfig cfg = env().config(user);
  imap::ConnectionTest untrusted = imap::test_connection_detail(cfg);
  EXPECT_FALSE(untrusted.ok);
  EXPECT_EQ(untrusted.certificate_sha256, expected);
  EXPECT_NE(untrusted.message.find(expected), std::string::npos) << untrusted.message;
  EXPECT_THROW(send_email(cfg, note(test::unique_token()), env().smtp_options(cfg)), SmtpError);

  // Trusted by the user: exactly this certificate, written in any case.
  cfg.tls_pin_sha256 = text::lower_ascii(expected);
  EXPECT_TRUE(imap::test_connection_detail(cfg).ok);
  std::string marker = test::unique_token();
  send_email(cfg, note(marker), env().smtp_options(cfg));
  EXPECT_TRUE(env().sink_find(marker));

  // Another certificate than the trusted one: refused, with a clear message.
  cfg.tls_pin_sha256 = std::string(64, 'a');
  imap::ConnectionTest other = imap::test_connection_detail(cfg);
  EXPECT_FALSE(other.ok);
  EXPECT_FALSE(other.certificate_sha256);
  EXPECT_NE(other.message.find("不一致"), std::string::npos) << other.message;
  EXPECT_THROW(send_email(cfg, note(test::unique_token()), env().smtp_options(cfg)), SmtpError);
  EXPECT_THROW(imap::connect_imap(cfg), CertificateMismatch);

  // A pin means nothing for a server elsewhere: the usual checks apply.
  EXPECT_FALSE(pinnable_host("imap.example.com"));
  EXPECT_FALSE(pinnable_host("192.168.1.10"));
  EXPECT_TRUE(pinnable_host("127.0.0.1"));
}
