#pragma once

// Backoff: the wait between two attempts of a retry loop. The waits follow a
// logistic curve in the number of waits already made: about one second for
// the first ten or so, then rising within a few waits to a plateau of the
// maximum timeout plus one second. Each wait is announced through a logger
// on a task of its own (the wait never depends on the announcement) and ends
// early when the caller's context ends.
//
//   auto backoff = NewBackoff(std::chrono::seconds(15), {BackoffWithLogger(logger)});
//   while (auto err = attempt(ctx)) {
//     if (auto werr = backoff->BackoffRetry(ctx)) return werr;
//   }
//
// A back-off object belongs to one retry loop and is used by one task at a
// time; its attempt count is never reset.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "tools/logger.h"

namespace tools {

class Backoff {
 public:
  virtual ~Backoff() = default;
  // Waits once: returns no error when the full delay has elapsed, and the
  // context's error wrapped with "tools sigmoidBackoff BackoffRetry Done
  // failed" when the context ended first.
  [[nodiscard]] virtual platform::Error BackoffRetry(const platform::Context& ctx) = 0;
};

// The sigmoid back-off. Not safe for concurrent use.
class sigmoidBackoff final : public Backoff {
 public:
  explicit sigmoidBackoff(double max_timeout_seconds);

  [[nodiscard]] platform::Error BackoffRetry(const platform::Context& ctx) override;

  // The wait after `attempts` earlier waits: maxTimeout / (1 + e^(-c1 (n -
  // c2))) + 1 seconds, truncated towards zero to whole seconds.
  std::chrono::seconds Delay(double attempts) const;

  double attempts() const { return attempts_; }
  double maxTimeout() const { return max_timeout_; }
  // Where each wait is announced; null: no announcement.
  void set_logger(std::shared_ptr<const Logger> logger) { logger_ = std::move(logger); }
  // Takes each announcement's text in the logger's place, on the caller's
  // thread; it must not block.
  using Announcer = std::function<void(const platform::Context& ctx, std::string text)>;
  void set_announcer(Announcer announcer) { announcer_ = std::move(announcer); }
  const std::shared_ptr<const Logger>& logger() const { return logger_; }

 private:
  double attempts_ = 0;
  double max_timeout_;
  double c1_ = 0.5;  // steepness of the curve
  double c2_ = 15;   // attempt number at the curve's midpoint
  std::shared_ptr<const Logger> logger_;
  Announcer announcer_;
};

using BackoffOption = std::function<void(sigmoidBackoff&)>;

// A sigmoid back-off with the given maximum timeout (converted to seconds as
// a double), announcing through the fallback logger unless an option changes
// it; the options are applied in order.
std::unique_ptr<Backoff> NewBackoff(std::chrono::nanoseconds max_timeout,
                                    const std::vector<BackoffOption>& options = {});

// Announces the waits through logger; a null logger switches announcements off.
BackoffOption BackoffWithLogger(std::shared_ptr<const Logger> logger);

// Hands each announcement's text ("Retrying in 1s\n") to announcer instead of
// a logger: for an owner that logs its records on a thread of its own and
// must know when the last one is done.
BackoffOption BackoffWithAnnouncer(sigmoidBackoff::Announcer announcer);

// A duration of whole seconds in the form "15s", "1m5s", "1h0m5s" ("0s" for zero).
std::string DurationText(std::chrono::seconds d);

}  // namespace tools
