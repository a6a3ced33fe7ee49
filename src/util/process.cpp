// Child processes through posix_spawn, read with poll() so the time limit holds
// even when the child stops writing without exiting.
#include "util/process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts external programs and either waits for the exit status, collects the output within a time
// limit, or leaves the child running on its own. Each function refuses an empty argument list,
// describes the child's descriptors as file actions, and passes them to the spawn call with a
// null-terminated argument array and attributes that reset the signals. The two waiting functions
// then reap the child with waitpid, starting again when a signal interrupts the wait. The children
// receive this process's environment through `environ`.
extern char** environ;

namespace velmo::process {
namespace {

// Spawn attributes that reset every catchable signal to its default and clear
// the mask in the child; `extra_flags` adds to that (a session of its own).
struct SpawnAttributes {
  posix_spawnattr_t attr;
  explicit SpawnAttributes(short extra_flags = 0) {
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // The two calls above merely store the signal sets; without these flags the spawn would ignore
    // them.
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags));
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  // A copy would destroy the same attribute object twice.
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// The pointers borrow the strings' own storage, so `argv` must stay alive and unchanged until the
// spawn call returns. The closing null marks the end of the array for exec.
std::vector<char*> _argv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace

std::optional<int> run_quiet(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  SpawnAttributes attrs;
  auto args = _argv(argv);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attrs.attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn functions return the error number itself rather than setting errno.
  if (rc != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal is reported the way a shell does it: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<std::string> run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                       const std::filesystem::path& cwd) {
  if (argv.empty()) return std::nullopt;
  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of programs started meanwhile by other threads. The
  // child's standard output still works, because a descriptor made by dup2 does not carry the
  // flag.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The directory changes in the child alone; this process keeps its own.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  SpawnAttributes attrs;
  auto args = _argv(argv);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attrs.attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return std::nullopt;
  }

  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    // Worked out anew each round, so a child that keeps writing small pieces cannot extend its
    // time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timed_out = pr == 0;
      break;
    }
    char buf[4096];
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file, which arrives once all write ends are closed. That is why the parent
    // closed its own copy right after the spawn.
    if (n <= 0) break;
    // Past 1 MiB the output is still read but thrown away, so the child does not block on a full
    // pipe. The test precedes the append, so the result can exceed the mark by less than one
    // buffer.
    if (out.size() < (1u << 20)) out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  // Must come before waitpid, which would otherwise wait for a child that is still running.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  SpawnAttributes attrs(POSIX_SPAWN_SETSID);
  auto args = _argv(argv);
  pid_t pid = -1;
  // posix_spawn takes argv[0] as a path and does not search PATH, unlike the posix_spawnp calls
  // above.
  int rc = ::posix_spawn(&pid, args[0], &actions, &attrs.attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

}  // namespace velmo::process
