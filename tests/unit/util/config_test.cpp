// Where the data directory is when the environment says little.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/config.hpp"

using namespace velmo;

// All three variables are cleared because any of them could decide the path. An empty HOME must
// act like a missing one; joined as it stands, it would give a relative path.
TEST(Config, WithoutHomeTheDataDirectoryIsUnderTheAccountsHomeNotASharedOne) {
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  test::ScopedEnv env;
  env.unset("VELMO_DATA_DIR").unset("XDG_DATA_HOME").unset("HOME");
  EXPECT_EQ(config::data_dir(), std::filesystem::path(me->pw_dir) / ".local" / "share" / "Velmo");
  env.set("HOME", "");
  EXPECT_EQ(config::data_dir(), std::filesystem::path(me->pw_dir) / ".local" / "share" / "Velmo");
}

// nullopt means the directory is usable; a missing directory is reported as a problem.
TEST(Config, OwnDataDirectoryHasNoProblem) {
  test::TempDir dir;
  EXPECT_EQ(config::data_dir_problem(dir.path()), std::nullopt);
  EXPECT_NE(config::data_dir_problem(dir.path() / "missing"), std::nullopt);
}
