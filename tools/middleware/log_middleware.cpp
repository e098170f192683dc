#include "tools/middleware/log_middleware.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <unordered_set>

#include "platform/timefmt/duration.h"
#include "tools/middleware/body_writer.h"
#include "tools/remote/logger_transport.h"

namespace tools::middleware {
namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The stage's shared, read-only state.
struct State {
  const tools::Logger* logger;
  std::function<std::string(const LogParams&)> formatter;
  std::unordered_set<std::string, StringHash, std::equal_to<>> skip;
  bool with_response;
};

const tools::remote::DefaultLogger kDefaultLogger;

// Puts the previous writer back when the stage returns, however it returns:
// the capturing writer lives on the stage's stack.
class WriterRestore {
 public:
  WriterRestore(platform::http::RequestContext& c, platform::http::ResponseWriter& previous)
      : c_(c), previous_(previous) {}
  ~WriterRestore() { c_.SetWriter(previous_); }
  WriterRestore(const WriterRestore&) = delete;
  WriterRestore& operator=(const WriterRestore&) = delete;

 private:
  platform::http::RequestContext& c_;
  platform::http::ResponseWriter& previous_;
};

}  // namespace

std::string DefaultLogFormatter(const LogParams& p) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(p.TimeStamp);
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%SZ} | {:3d} | {:>13} | {:>15} | {:<7} {:?}",
                                secs, p.StatusCode, platform::FormatDuration(p.Latency),
                                p.ClientIP, p.Method, p.Path);
  if (!p.ErrorMessage.empty()) {
    out += '\n';
    out += p.ErrorMessage;
  }
  return out;
}

platform::http::HandlerFunc LogMiddleware(LoggerConfig conf) {
  auto state = std::make_shared<const State>(State{
      .logger = conf.Logger ? conf.Logger : &kDefaultLogger,
      .formatter = std::move(conf.Formatter),
      .skip = {conf.SkipPaths.begin(), conf.SkipPaths.end()},
      .with_response = conf.WithResponse,
  });
  return [state](platform::http::RequestContext& c) {
    // 1. Start time, and the path and query as they are before the chain.
    const auto start = std::chrono::steady_clock::now();
    std::string path = c.request.path;
    const std::string raw_query = c.request.raw_query;

    // 2. Capture the body through a wrapping writer for the rest of the chain.
    std::string captured;
    {
      std::optional<BodyWriter> body_writer;
      std::optional<WriterRestore> restore;
      if (state->with_response) {
        body_writer.emplace(c.CurrentWriter(), captured);
        restore.emplace(c, c.SetWriter(*body_writer));
      }
      // 3. The rest of the chain.
      c.Next();
    }

    // 4. Skipped paths: no line.
    if (state->skip.contains(path)) return;

    // 5. The record.
    LogParams p;
    p.Request = &c.request;
    p.TimeStamp = std::chrono::system_clock::now();
    p.Latency = std::chrono::steady_clock::now() - start;
    p.StatusCode = c.writer.Status();
    p.ClientIP = std::string(c.ClientIP());
    p.Method = c.request.method;
    if (!raw_query.empty()) {
      path += '?';
      path += raw_query;
    }
    p.Path = std::move(path);
    p.ErrorMessage = c.ErrorsText();
    p.BodySize = c.writer.Size() > 0 ? static_cast<std::int64_t>(c.writer.Size()) : -1;
    p.Keys = &c.Keys();
    p.ResponseBody = std::move(captured);

    // 6.-8. Level by attached errors, render, log with the request's context.
    const auto level = p.ErrorMessage.empty() ? platform::log::Level::kInfo : platform::log::Level::kError;
    const std::string line = state->formatter ? state->formatter(p) : DefaultLogFormatter(p);
    state->logger->VLogWithCtx(c.ctx(), level, "{}", fmt::make_format_args(line));
  };
}

}  // namespace tools::middleware
