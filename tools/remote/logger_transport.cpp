/*
 * Logs completed exchanges of an outbound client as info lines, leaving out exempt paths.
 * NewTransport puts the stage around an inner transport; for each request the stage forwards it,
 * checks path and status against a table built once at construction, fills a LogParams record and
 * hands the rendered line to the logger. If the body is wanted, it is read in full and replaced by
 * a copy in memory before the response goes back.
 */
#include "tools/remote/logger_transport.h"

#include <fmt/format.h>

#include "platform/http/url.h"
#include "platform/io/reader.h"
#include "platform/timefmt/duration.h"

namespace tools::remote {

using platform::http::OutboundRequest;
using platform::http::Response;
using platform::http::RoundTripper;

void DefaultLogger::VLogWithCtx(const platform::Context& ctx, platform::log::Level level,
                                fmt::string_view format, fmt::format_args args) const {
  tools::FallbackLogger().VLogWithCtx(ctx, level, format, args);
}

SkipTable skipPatches(const SkipPaths& paths) {
  SkipTable table;
  table.reserve(paths.AllStatuses.size() + paths.OKStatus.size());
  for (const auto& p : paths.AllStatuses) table[p] = 0;
  // Has to run second: the assignment replaces a 0 left by the first loop. Swapped, a path in both
  // lists would be exempt at every status.
  for (const auto& p : paths.OKStatus) table[p] = 200;
  return table;
}

bool skipLog(const SkipTable& table, const std::string& path, int status) {
  auto it = table.find(path);
  return it != table.end() && (it->second == 0 || it->second == status);
}

std::string DefaultFormat(const LogParams& p) {
  // In the tripled braces two print a literal brace and the third belongs to a placeholder.
  return fmt::format("{{{} {} {} {} {} {} {} {} {}}}", p.Host, p.RemoteAddr, p.URL, p.ContentType,
                     p.Method, p.Status, p.StatusCode, p.Response,
                     platform::FormatDuration(p.Duration));
}

namespace {

class LoggingTransport final : public RoundTripper {
 public:
  LoggingTransport(std::unique_ptr<RoundTripper> inner, LoggerConfig config)
      : inner_(std::move(inner)), config_(std::move(config)), skip_(skipPatches(config_.SkipPaths)) {}

  platform::Result<Response> RoundTrip(OutboundRequest& request) override {
    // 1-2. The exchange; a failed one is not logged.
    const auto start = std::chrono::steady_clock::now();
    auto resp = inner_->RoundTrip(request);
    if (!resp) {
      return platform::Fail(
          platform::Wrap(resp.error(), "tools logger NewTransport RoundTrip failed"));
    }
    // 3. Exempt paths. The inner transport accepted the URL, so it parses.
    auto url = platform::http::ParseURL(request.url);
    std::string path = url ? url->path : std::string();
    if (skipLog(skip_, path, resp->status_code)) return resp;
    // 4. Duration up to the response headers.
    const auto duration = std::chrono::steady_clock::now() - start;
    // 5. The record; a confidential request shows no query and no body.
    LogParams p;
    p.Host = url ? url->HostPort() : std::string();
    p.URL = request.confidential && url ? url->Redacted(true) : request.url;
    p.ContentType = std::string(request.headers.Get("Content-Type"));
    p.Method = request.method;
    p.Status = resp->status;
    p.StatusCode = resp->status_code;
    p.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
    // 6. A copy of the body, replayed to the caller from memory.
    if (config_.WithResponse && !request.confidential) {
      // SIZE_MAX sets no practical limit, so the whole body is held in memory. The duration was
      // taken earlier and does not include this read.
      auto bytes = platform::io::ReadAll(request.ctx, *resp->body, SIZE_MAX, resp->content_length);
      if (!bytes) {
        return platform::Fail(
            platform::Wrap(bytes.error(), "tools logger NewTransport ReadAll failed"));
      }
      // The original body is closed here because it is replaced just below and the caller never
      // sees it.
      if (auto err = resp->body->Close(); err) {
        return platform::Fail(platform::Wrap(err, "tools logger NewTransport Close failed"));
      }
      // Copied before the move below, as the record and the replayed body both need the bytes.
      p.Response = *bytes;
      resp->body = platform::http::NewBytesBody(std::move(*bytes));
    }
    // 7-8. One info line with the request's context.
    std::string line = config_.Formatter ? config_.Formatter(p) : DefaultFormat(p);
    // The line is passed as an argument, so braces in a URL or body are not read as placeholders.
    config_.Logger->VLogWithCtx(request.ctx, platform::log::Level::kInfo, "{}",
                                fmt::make_format_args(line));
    return resp;
  }

 private:
  const std::unique_ptr<RoundTripper> inner_;
  // Must stay declared before skip_, whose initialiser reads it; members are initialised in
  // declaration order.
  const LoggerConfig config_;
  const SkipTable skip_;
};

}  // namespace

std::unique_ptr<RoundTripper> NewTransport(std::unique_ptr<RoundTripper> inner,
                                           LoggerConfig config) {
  // This return also ensures that RoundTrip can use the logger without a null check.
  if (config.Logger == nullptr) return inner;
  return std::make_unique<LoggingTransport>(std::move(inner), std::move(config));
}

}  // namespace tools::remote
