#pragma once

namespace cmd {

// Runs the service until a termination signal (or a failed task) and an
// orderly shutdown. Returns when the service has stopped; a shutdown that
// overruns its limit ends the process with status 1.
void Run();

}  // namespace cmd
