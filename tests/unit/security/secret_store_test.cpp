/*
 * Drives the secret store through real files in a per-test data directory, then checks the API's
 * answers against what lies on disk. Values are sealed under a store key kept either in a key file
 * or behind a passphrase, while names stay in the clear. Several tests move, damage or lock one of
 * these pieces between calls, so the order of steps within a test matters. The last test exercises
 * the sealing functions alone, without a store.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <thread>

#include "security/cipher.hpp"
#include "security/secret_store.hpp"
#include "security/store_key.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

using namespace velmo;
using namespace velmo::security;

// The base fixture's SetUp runs first because the paths used here all come from data_dir(). Tests
// that need to see or alter stored bytes go through file() and raw(), which bypass the store.
class SecretStoreTest : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // never touch a developer's real keyring
  }
  std::filesystem::path file() const { return data_dir() / "secrets.json"; }
  // Values come back as stored, still sealed; a missing or malformed file makes the parse throw.
  Json raw() const { return Json::parse(test::read_text(file())); }
  unsigned mode(const std::filesystem::path& p) const {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(SecretStoreTest, SetGetDeleteAndNoPlaintextAtRest) {
  EXPECT_FALSE(get_secret("account_pwd:1"));
  set_secret("account_pwd:1", "s3cret-密码");
  set_secret("ai_profile_key:p1", "sk-abc");
  EXPECT_EQ(get_secret("account_pwd:1"), "s3cret-密码");
  EXPECT_TRUE(has_secret("ai_profile_key:p1"));
  EXPECT_EQ(secret_keys(), (std::vector<std::string>{"account_pwd:1", "ai_profile_key:p1"}));
  std::string content = test::read_text(file());
  EXPECT_EQ(content.find("s3cret"), std::string::npos);
  EXPECT_EQ(content.find("sk-abc"), std::string::npos);
  EXPECT_NE(content.find("account_pwd:1"), std::string::npos);  // names stay readable
  EXPECT_EQ(mode(file()), 0600u);
  EXPECT_EQ(mode(data_dir() / "secrets.key"), 0600u);

  // An empty value means delete, so the name disappears instead of being stored with an empty
  // secret.
  set_secret("account_pwd:1", "");
  EXPECT_FALSE(has_secret("account_pwd:1"));
  EXPECT_FALSE(get_secret("account_pwd:1"));
  set_secret("never-there", "");  // deleting an absent key is fine
  set_secret("ai_profile_key:p1", "");
  // Removing the last secret leaves a file holding an empty object.
  EXPECT_EQ(raw(), Json::object());
}

TEST_F(SecretStoreTest, ValuesAreBoundToTheirNames) {
  set_secret("a", "alpha");
  set_secret("b", "beta");
  Json j = raw();
  // Both sealed texts stay intact and the key is unchanged, so a failure to open can come only
  // from the name each was sealed under.
  std::swap(j["a"], j["b"]);
  test::write_text(file(), j.dump());
  EXPECT_FALSE(get_secret("a"));  // a value moved to another name does not open
  EXPECT_FALSE(get_secret("b"));
}

TEST_F(SecretStoreTest, LegacyPlainValuesAreReadAndSealedByTheNextWrite) {
  test::write_text(file(), R"({"account_pwd:1": "old-pass", "ai_api_key": "sk-old"})");
  EXPECT_EQ(get_secret("account_pwd:1"), "old-pass");
  EXPECT_EQ(get_secret("ai_api_key"), "sk-old");
  // Writing a third name is enough to seal the two plain values already there; neither has to be
  // set again.
  set_secret("account_pwd:2", "new-pass");
  std::string content = test::read_text(file());
  EXPECT_EQ(content.find("old-pass"), std::string::npos);
  EXPECT_EQ(content.find("sk-old"), std::string::npos);
  EXPECT_EQ(get_secret("account_pwd:1"), "old-pass");
  EXPECT_EQ(get_secret("ai_api_key"), "sk-old");
  EXPECT_EQ(get_secret("account_pwd:2"), "new-pass");
  EXPECT_EQ(secret_keys().front(), "account_pwd:1");  // file order kept
}

// Reads treat an unparsable file as an empty store. A write then starts a new one, with the old
// bytes preserved under another name.
TEST_F(SecretStoreTest, BrokenFileIsKeptAsideNeverLost) {
  test::write_text(file(), "{ this is not json");
  EXPECT_FALSE(get_secret("x"));
  EXPECT_TRUE(secret_keys().empty());
  set_secret("x", "1");
  EXPECT_EQ(get_secret("x"), "1");
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(data_dir())) {
    if (e.path().filename().string().rfind("secrets.json.corrupt-", 0) == 0) {
      ++kept;
      EXPECT_EQ(test::read_text(e.path()), "{ this is not json");
    }
  }
  // Several reads and a write touched the store, yet the damaged file was set aside exactly once.
  EXPECT_EQ(kept, 1);
}

// A missing key is an error only where a sealed value must be opened or made. Looking up names,
// asking for an absent one and deleting still work.
TEST_F(SecretStoreTest, KeyOutOfReachRefusesWritesAndLosesNothing) {
  set_secret("a", "alpha");
  set_secret("b", "beta");
  // Kept to prove byte for byte that the refused write left the file alone.
  std::string before = test::read_text(file());
  // The key is out of reach (kept in a keyring that cannot be reached now).
  std::filesystem::rename(data_dir() / "secrets.key", data_dir() / "away.key");
  EXPECT_THROW(get_secret("a"), KeyUnavailable);  // not "no credentials"
  EXPECT_TRUE(has_secret("a"));
  EXPECT_FALSE(get_secret("never-stored"));
  try {
    set_secret("c", "gamma");
    ADD_FAILURE() << "a write under a new key was accepted";
  } catch (const KeyUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("密钥不可用"), std::string::npos);
    EXPECT_EQ(e.kind(), ErrorKind::upstream_failure);
  }
  EXPECT_EQ(test::read_text(file()), before);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "secrets.key"));  // no new key was made
  set_secret("b", "");  // deleting needs no key
  // With the original key back, "a" opens again, which shows that the deletion of "b" carried the
  // other sealed value over untouched.
  std::filesystem::rename(data_dir() / "away.key", data_dir() / "secrets.key");
  EXPECT_EQ(get_secret("a"), "alpha");
  EXPECT_FALSE(get_secret("b"));
}

// Unlike a missing key, a key file that is present but malformed does not block writes: the next
// one sets the key and the secrets aside and starts afresh.
TEST_F(SecretStoreTest, BrokenKeyFileIsKeptAsideWithTheSecretsItSealed) {
  set_secret("a", "alpha");
  std::string sealed = test::read_text(file());
  test::write_text(data_dir() / "secrets.key", "not a key");
  EXPECT_THROW(get_secret("a"), KeyUnavailable);
  set_secret("b", "beta");
  EXPECT_EQ(get_secret("b"), "beta");
  std::string kept_key, kept_secrets;
  for (const auto& e : std::filesystem::directory_iterator(data_dir())) {
    std::string name = e.path().filename().string();
    if (name.starts_with("secrets.key.corrupt-")) kept_key = test::read_text(e.path());
    // The "corrupt-key-" part tells secrets set aside because of their key from a secrets file
    // that was itself unparsable.
    if (name.starts_with("secrets.json.corrupt-key-")) kept_secrets = test::read_text(e.path());
  }
  EXPECT_EQ(kept_key, "not a key");
  EXPECT_EQ(Json::parse(kept_secrets), Json::parse(sealed));  // both halves kept side by side
}

// All secrets share one file, so a writer saving a stale copy would drop another's entry. Six
// threads with five distinct names each must leave 6 × 5 = 30.
TEST_F(SecretStoreTest, ConcurrentWritersKeepEachOthersKeys) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([i] {
      for (int j = 0; j < 5; ++j) set_secret("k" + std::to_string(i) + "_" + std::to_string(j), "v");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(secret_keys().size(), 30u);
}

// Walks one store from key file to passphrase and back. The key itself stays the same throughout,
// so values sealed at any stage remain readable at the end.
TEST_F(SecretStoreTest, PassphraseKeepsTheKeyOutOfEveryFileAndLosesNothing) {
  set_secret("imap", "alpha");
  ASSERT_EQ(store_key_state(data_dir()).place, StoreKeyPlace::key_file);
  std::string sealed = test::read_text(file());
  // A passphrase that is too short is refused before anything changes; the store still has its key
  // file for the next step.
  EXPECT_THROW(set_store_passphrase(data_dir(), "short"), Error);

  set_store_passphrase(data_dir(), "correct horse 电池");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "secrets.key"));
  EXPECT_EQ(mode(data_dir() / "secrets.passphrase"), 0600u);
  EXPECT_EQ(test::read_text(file()), sealed);  // the same key: nothing was rewritten
  EXPECT_EQ(get_secret("imap"), "alpha");

  // The next start: locked until the passphrase is entered; nothing is
  // written meanwhile, and no new key appears beside the secrets.
  lock_store(data_dir());
  EXPECT_TRUE(store_key_state(data_dir()).locked);
  // Caught by hand because the message must say the store is locked, which sets this case apart
  // from other reasons for KeyUnavailable.
  try {
    get_secret("imap");
    ADD_FAILURE() << "a locked store answered";
  } catch (const KeyUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("已锁定"), std::string::npos);
  }
  EXPECT_THROW(set_secret("smtp", "beta"), KeyUnavailable);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "secrets.key"));
  // A wrong passphrase is reported by the return value, not by an exception, and a correct attempt
  // can follow at once.
  EXPECT_FALSE(unlock_store(data_dir(), "wrong horse"));
  EXPECT_TRUE(unlock_store(data_dir(), "correct horse 电池"));
  EXPECT_EQ(get_secret("imap"), "alpha");
  set_secret("smtp", "beta");

  // Back to a key file, with both values intact.
  clear_store_passphrase(data_dir());
  // Locking again makes the following reads depend on what is on disk. With a key file in place
  // they succeed without an unlock.
  lock_store(data_dir());
  EXPECT_EQ(store_key_state(data_dir()).place, StoreKeyPlace::key_file);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "secrets.passphrase"));
  EXPECT_EQ(get_secret("imap"), "alpha");
  EXPECT_EQ(get_secret("smtp"), "beta");
}

// The third argument is bound into the sealed text without being hidden in it: opening needs the
// same key and the same name, and a mismatch in either yields no value.
TEST(Cipher, RoundTripAndTamper) {
  std::string key = random_bytes(KEY_BYTES);
  std::string sealed = seal(key, "密码", "k");
  EXPECT_EQ(open(key, sealed, "k"), "密码");
  EXPECT_FALSE(open(key, sealed, "other"));
  EXPECT_FALSE(open(random_bytes(KEY_BYTES), sealed, "k"));
  // Flip a character inside the ciphertext (the last characters may only carry padding bits).
  std::string tampered = sealed;
  // The prefix has 7 characters, so this is index 27, well inside the encoded part.
  size_t at = std::string("enc:v1:").size() + 20;
  // Swapping between 'A' and 'B' guarantees a change yet stays within the base64 alphabet, so the
  // rejection comes from authentication and not from decoding.
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(open(key, tampered, "k"));
  // '!' is not a base64 character; undecodable input gives an empty result like any other failure.
  EXPECT_FALSE(open(key, "enc:v1:!!!", "k"));
  // Two bytes do not fill a three-byte base64 group, so this covers the shortened last group.
  EXPECT_EQ(base64_decode(base64_encode("ab")), "ab");
}
