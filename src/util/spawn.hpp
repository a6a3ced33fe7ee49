// Starting a process that outlives this one (the restart into an updated program).
#pragma once
#include <string>
#include <vector>

namespace velmo::process {

// Starts the program at the absolute path argv[0] as a detached process: its
// own session, default signal handling, standard input on /dev/null, and no
// descriptor beyond standard output and error (the listening socket and the
// database must not live on in it). Returns without waiting; false when it
// could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

}  // namespace velmo::process
