// The access token file and what is derived from it: the file is the user's
// alone, a file others could read is no secret and is replaced, a new token is
// a new file, and no launch ticket, session secret, signed address or instance
// proof can be made, moved or relayed without the token.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "security/access_token.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;

namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(AccessToken, FileIsOwnerOnlyReusedAndReplacedWhenExposed) {
  test::TempDir dir;
  auto file = dir.path() / security::ACCESS_TOKEN_FILE;
  std::string token = security::load_or_create_access_token(dir.path());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(test::read_text(file), token + "\n");
  EXPECT_EQ(security::load_or_create_access_token(dir.path()), token);
  EXPECT_EQ(security::read_access_token(dir.path()), token);
  // A new one replaces it, owner-only again even when the old had been opened up.
  ::chmod(file.c_str(), 0640);
  std::string rotated = security::create_access_token(dir.path());
  EXPECT_NE(rotated, token);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(security::read_access_token(dir.path()), rotated);
  token = rotated;

  // Readable by others: whoever read it must not get in.
  ::chmod(file.c_str(), 0644);
  EXPECT_FALSE(security::read_access_token(dir.path()));
  std::string fresh = security::load_or_create_access_token(dir.path());
  EXPECT_NE(fresh, token);
  EXPECT_EQ(mode_of(file), 0600u);

  // A link in its place is replaced, not written through.
  auto victim = dir.path() / "victim";
  test::write_text(victim, "keep");
  std::filesystem::remove(file);
  std::filesystem::create_symlink(victim, file);
  EXPECT_FALSE(security::read_access_token(dir.path()));
  security::create_access_token(dir.path());
  EXPECT_EQ(test::read_text(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_EQ(mode_of(file), 0600u);

  // Malformed content is replaced too.
  test::write_text(file, "short");
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(security::load_or_create_access_token(dir.path()).size(), 64u);
}

TEST(AccessToken, ProofIsBoundToTokenNonceAndPort) {
  std::string token(64, 'c');
  std::string proof = security::instance_proof(token, "nonce-1234567890", 8720);
  EXPECT_EQ(proof, security::instance_proof(token, "nonce-1234567890", 8720));
  // A stranger on 8720 relaying the question to the real instance on 8721 gets
  // an answer for 8721, which the launcher rejects.
  EXPECT_NE(proof, security::instance_proof(token, "nonce-1234567890", 8721));
  EXPECT_NE(proof, security::instance_proof(token, "nonce-1234567891", 8720));
  EXPECT_NE(proof, security::instance_proof(std::string(64, 'd'), "nonce-1234567890", 8720));
}

TEST(AccessToken, TicketsWorkOnceAndOnlyWithTheirToken) {
  std::string token(64, 'e');
  std::string ticket = security::make_launch_ticket(token);
  EXPECT_FALSE(security::redeem_launch_ticket(std::string(64, 'f'), ticket));
  EXPECT_TRUE(security::redeem_launch_ticket(token, ticket));
  EXPECT_FALSE(security::redeem_launch_ticket(token, ticket));
  // Tampering with the expiry breaks the MAC.
  std::string other = security::make_launch_ticket(token);
  std::string longer = "9" + other;
  EXPECT_FALSE(security::redeem_launch_ticket(token, longer));
  EXPECT_TRUE(security::redeem_launch_ticket(token, other));
  for (const char* junk : {"", ".", "..", "1..", "abc.def.ghi"}) EXPECT_FALSE(security::redeem_launch_ticket(token, junk));
}

TEST(AccessToken, SessionSecretsAndSignedPathsDieWithTheirToken) {
  std::string token(64, 'a');
  std::string rotated(64, 'b');
  std::string session = security::make_session_secret(token);
  EXPECT_TRUE(security::valid_session_secret(token, session));
  EXPECT_FALSE(security::valid_session_secret(rotated, session));
  std::string tampered = session;
  tampered[0] = tampered[0] == '0' ? '1' : '0';
  for (const std::string& junk : {tampered, std::string(), std::string("."), session.substr(0, 32), token}) {
    EXPECT_FALSE(security::valid_session_secret(token, junk)) << junk;
  }

  auto parts = [](const std::string& query) {
    auto amp = query.find('&');
    return std::make_pair(query.substr(4, amp - 4), query.substr(amp + 5));  // "exp=…&sig=…"
  };
  const std::string path = "/api/attachments/7/download";
  auto [expiry, sig] = parts(security::sign_path(token, path));
  EXPECT_TRUE(security::valid_path_signature(token, path, expiry, sig));
  EXPECT_FALSE(security::valid_path_signature(rotated, path, expiry, sig));
  EXPECT_FALSE(security::valid_path_signature(token, "/api/attachments/8/download", expiry, sig));  // its path only
  EXPECT_FALSE(security::valid_path_signature(token, path, "9" + expiry, sig));  // a later expiry breaks the MAC
  auto [old_expiry, old_sig] = parts(security::sign_path(token, path, std::chrono::seconds(-1)));
  EXPECT_FALSE(security::valid_path_signature(token, path, old_expiry, old_sig));
}
