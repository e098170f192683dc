#pragma once

// Terminator: watches termination signals and runs registered shutdown hooks
// in order, each within its own time limit, the whole within an overall limit.
//
// Signals must be blocked in every thread before the first thread starts
// (BlockTerminationSignals at the top of main); the terminator then receives
// them through a signalfd on a watcher thread of its own. Safe for
// concurrent use.

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts later. Call first thing in main.
void BlockTerminationSignals();

class Terminator {
 public:
  // Writes one of the terminator's messages with the terminator's context.
  using Logger = std::function<void(const Context& ctx, std::string_view message)>;
  using Action = std::function<void(const Context& ctx)>;

  // Starts watching `signals`. context() is derived from parent and is
  // cancelled when one of the signals arrives.
  Terminator(const Context& parent, Logger logger, std::vector<int> signals = {SIGINT, SIGTERM});
  ~Terminator();
  Terminator(const Terminator&) = delete;
  Terminator& operator=(const Terminator&) = delete;

  const Context& context() const;

  // Registers a hook. Hooks run by ascending order; hooks of the same order run
  // concurrently. Each gets a fresh context with a deadline of `limit`.
  void RegisterHook(std::string name, int order, Clock::duration limit, Action action);

  // Waits until ctx is done, then runs the hooks. Fails with "termination timed
  // out after <limit>" when the hooks have not all finished or timed out
  // within `limit` of ctx being done.
  Error Wait(const Context& ctx, Clock::duration limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
