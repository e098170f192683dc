#pragma once

// Terminator: watches termination signals and runs registered shutdown hooks
// in order, each within its own time limit, the whole within an overall limit.
//
// Signals must be blocked in every thread before the first thread starts
// (BlockTerminationSignals at the top of main); the terminator then receives
// them through a signalfd on a watcher thread of its own. Until a terminator
// exists, WatchStartupSignals lets the signals end a start-up that is stuck.
// Safe for concurrent use.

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

// Watches SIGINT and SIGTERM on a thread of its own from now until the
// first Terminator is created: a signal in that time ends the process at
// once, killed by that signal, as an unblocked signal would. Call right
// after BlockTerminationSignals. Fails when the watch cannot be set up
// (no descriptors left, say); the signals then stay blocked.
[[nodiscard]] Error WatchStartupSignals();

class Terminator {
 public:
  // Writes one of the terminator's messages with the terminator's context.
  using Logger = std::function<void(const Context& ctx, std::string_view message)>;
  using Action = std::function<void(const Context& ctx)>;

  // Ends the start-up watch, then starts watching `signals`. context() is
  // derived from parent and is cancelled when one of the signals arrives.
  // Fails when the signal or wake-up descriptor cannot be created.
  using Signals = std::vector<int>;
  [[nodiscard]] static Result<std::unique_ptr<Terminator>> New(const Context& parent, Logger logger,
                                                               Signals signals = {SIGINT, SIGTERM});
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
  explicit Terminator(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
