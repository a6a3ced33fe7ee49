// Runs external commands. Every child starts with default signal dispositions
// and an empty signal mask: this process ignores SIGPIPE and blocks the stop
// signals for its own reasons, and both would otherwise be inherited through
// exec by the opener and the user's browser it may start.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmo::process {

// Runs argv[0] (looked up on PATH) with a time limit; the standard output on exit
// status 0, otherwise nothing. A command that overruns is killed.
std::optional<std::string> run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                       const std::filesystem::path& cwd = {});

// Runs argv[0] (looked up on PATH) with stdin, stdout and stderr on /dev/null
// and waits for it; its exit status, or nothing when it could not be started.
std::optional<int> run_quiet(const std::vector<std::string>& argv);

// Starts the program at the absolute path argv[0] as a detached process (the
// restart into an updated program): its own session, standard input on
// /dev/null, and no descriptor beyond standard output and error (the listening
// socket and the database must not live on in it). Returns without waiting;
// false when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

}  // namespace velmo::process
