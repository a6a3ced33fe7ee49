// The access token file and what is derived from it: the file is the user's
// alone, a file others could read is no secret and is replaced, and neither a
// launch ticket nor an instance proof can be made or relayed without the token.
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
  // A restart (an update, idle exit) keeps the token, so open tabs keep working.
  EXPECT_EQ(security::load_or_create_access_token(dir.path()), token);

  // Readable by others: whoever read it must not get in.
  ::chmod(file.c_str(), 0644);
  std::string fresh = security::load_or_create_access_token(dir.path());
  EXPECT_NE(fresh, token);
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
