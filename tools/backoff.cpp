#include "tools/backoff.h"

#include <cmath>
#include <thread>
#include <utility>


namespace tools {
namespace {

// e as the constant the curve is defined with; the exponential is this
// constant raised to a power, which keeps the plateau's last digit where the
// table of waits puts it.
constexpr double kE = 2.718281828459045;

constexpr char kRetrying[] = "Retrying in {}\n";

// Announces a wait on a detached thread of its own: the logger may block for
// long (shipping the record to the broker), and the wait must not depend on it.
void announce(std::shared_ptr<const Logger> logger, platform::Context ctx, std::string wait) {
  try {
    std::thread([logger = std::move(logger), ctx = std::move(ctx), wait = std::move(wait)] {
      try {
        logger->InfofWithCtx(ctx, kRetrying, wait);
      } catch (...) {
        // A failing logger cannot be reported anywhere but through itself.
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the announcement is dropped, the wait goes on.
  }
}

}  // namespace

sigmoidBackoff::sigmoidBackoff(double max_timeout_seconds)
    : max_timeout_(max_timeout_seconds), logger_(std::make_shared<FallbackLogger>()) {}

std::chrono::seconds sigmoidBackoff::Delay(double attempts) const {
  double d = max_timeout_ / (1 + std::pow(kE, -c1_ * (attempts - c2_))) + 1;
  return std::chrono::seconds(static_cast<std::int64_t>(std::trunc(d)));
}

platform::Error sigmoidBackoff::BackoffRetry(const platform::Context& ctx) {
  std::chrono::seconds wait = Delay(attempts_);
  attempts_ += 1;
  if (announcer_) {
    announcer_(ctx, fmt::format(kRetrying, DurationText(wait)));
  } else if (logger_) {
    announce(logger_, ctx, DurationText(wait));
  }
  if (ctx.WaitFor(wait)) {
    return platform::Wrap(ctx.Err(), "tools sigmoidBackoff BackoffRetry Done failed");
  }
  return {};
}

std::unique_ptr<Backoff> NewBackoff(std::chrono::nanoseconds max_timeout,
                                    const std::vector<BackoffOption>& options) {
  using namespace std::chrono;
  auto whole = duration_cast<seconds>(max_timeout);
  double secs = static_cast<double>(whole.count()) +
                static_cast<double>((max_timeout - whole).count()) / 1e9;
  auto backoff = std::make_unique<sigmoidBackoff>(secs);
  for (const BackoffOption& option : options) option(*backoff);
  return backoff;
}

BackoffOption BackoffWithLogger(std::shared_ptr<const Logger> logger) {
  return [logger = std::move(logger)](sigmoidBackoff& b) { b.set_logger(logger); };
}

BackoffOption BackoffWithAnnouncer(sigmoidBackoff::Announcer announcer) {
  return [announcer = std::move(announcer)](sigmoidBackoff& b) { b.set_announcer(announcer); };
}

std::string DurationText(std::chrono::seconds d) {
  std::int64_t s = d.count();
  if (s < 60) return std::to_string(s) + "s";
  std::int64_t h = s / 3600, m = (s % 3600) / 60;
  s %= 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(m) + "m" + std::to_string(s) + "s";
}

}  // namespace tools
