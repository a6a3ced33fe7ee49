// Runs a short external command and captures its standard output.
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

}  // namespace velmo::process
