/*
 * Checks the generated launcher texts mostly by giving them to the programs that read them: bash
 * runs the quoted strings and scripts, and desktop-file-validate reads the desktop entry. Scripts
 * go into a temporary directory, run under a time limit and are judged by their output or log.
 */
#include <gtest/gtest.h>

#include "desktop/launch_files.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

using namespace velmo;

namespace {

// Odd but legal path texts: spaces, quotes, shell and Exec specials, Chinese.
const char* const AWKWARD[] = {"/home/u/.local/share/Velmo", "/home/o'neil/数据 目录",  "/tmp/a \"b\" $HOME `x`",
                               "/tmp/100%/back\\slash",      "/tmp/semi;colon&amp|pipe"};

}  // namespace

TEST(DesktopLaunchFiles, ShellQuotingSurvivesBash) {
  for (const char* s : AWKWARD) {
    // printf %s prints its argument unchanged and adds no newline, so the output must equal the
    // input exactly. Badly quoted, $HOME would expand and the semicolon would end the command.
    auto out = process::run_capture({"bash", "-c", "printf %s " + desktop::shell_quote(s)}, std::chrono::seconds(10));
    ASSERT_TRUE(out) << s;
    EXPECT_EQ(*out, s);
  }
  EXPECT_EQ(desktop::powershell_quote("C:\\Users\\o'neil"), "'C:\\Users\\o''neil'");
}

TEST(DesktopLaunchFiles, WrapperRunsTheTargetWithItsArguments) {
  test::TempDir dir;
  auto wrapper = dir.path() / "velmo.sh";
  auto log = dir.path() / "o'neil log.txt";
  // The fixed arguments come first and those of the call are appended. The log name has a quote
  // and a blank, so the redirection needs quoting too.
  test::write_text(wrapper, desktop::linux_wrapper_script({"/bin/echo", {"--idle-exit", "it's"}}, log));
  auto out = process::run_capture({"bash", wrapper.string(), "extra arg"}, std::chrono::seconds(10));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");  // everything went to the log
  EXPECT_EQ(test::read_text(log), "--idle-exit it's extra arg\n");
}

TEST(DesktopLaunchFiles, DesktopEntryPassesTheValidator) {
  test::TempDir dir;
  for (const char* path : AWKWARD) {
    auto file = dir.path() / "velmo.desktop";
    std::string entry = desktop::desktop_entry(std::string(path) + "/bin/velmo.sh");
    test::write_text(file, entry);
    // desktop-file-utils is in the test dependencies; its absence fails here.
    auto out = process::run_capture({"sh", "-c", "desktop-file-validate \"$0\" 2>&1; echo rc=$?", file.string()},
                                    std::chrono::seconds(10));
    ASSERT_TRUE(out);
    // The validator's messages are captured as well, so a mere warning with exit code 0 also fails
    // here.
    EXPECT_EQ(*out, "rc=0\n") << path << "\n" << entry;
  }
  EXPECT_NE(desktop::desktop_entry("/tmp/plain/velmo.sh").find("\nExec=/tmp/plain/velmo.sh\n"), std::string::npos);
  // The dollar sign is escaped twice: the quoting rule of Exec makes it \$, and the escaping of
  // string values then doubles the backslash.
  EXPECT_NE(desktop::desktop_entry("/tmp/a b/$x/velmo.sh").find("\nExec=\"/tmp/a b/\\\\$x/velmo.sh\"\n"),
            std::string::npos);
  // A line break would end the Exec line early, so such a path is refused.
  EXPECT_THROW(desktop::desktop_entry("/tmp/line\nbreak/velmo.sh"), std::invalid_argument);
}

TEST(DesktopLaunchFiles, MacLaunchScriptForwardsStopSignals) {
  test::TempDir dir;
  auto script = dir.path() / "server";
  auto log = dir.path() / "app.log";
  // exec puts sleep in the place of the shell, so the signal passed to the child reaches sleep
  // itself.
  test::write_text(script, desktop::macos_launch_script({"/bin/sh", {"-c", "echo started; exec sleep 30"}}, log,
                                                        dir.path() / "it's url"));
  // The script stays in front and ends when its stop signal reaches the child.
  auto out = process::run_capture(
      {"bash", "-c",
       "bash \"$0\" & pid=$!; until grep -q started \"$1\" 2>/dev/null; do sleep 0.05; done; "
       "kill -TERM $pid; wait $pid; echo exit=$?",
       script.string(), log.string()},
      std::chrono::seconds(20));
  // The limit of 20 seconds is shorter than the sleep of 30, so a script that did not pass the
  // signal on could not finish in time by itself.
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("exit="), std::string::npos);
  EXPECT_EQ(test::read_text(log), "started\n");
  std::string plist = desktop::macos_info_plist("1.2.3");
  EXPECT_NE(plist.find("<key>CFBundleShortVersionString</key><string>1.2.3</string>"), std::string::npos);
  EXPECT_NE(plist.find("<key>CFBundleExecutable</key><string>velmo</string>"), std::string::npos);
}
