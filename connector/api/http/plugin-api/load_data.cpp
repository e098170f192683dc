// The load-data stream: the request's rows as one long chunked answer.

#include <any>
#include <optional>
#include <string>
#include <vector>
#include <stdexcept>

#include "connector/api/http/plugin-api/handler.h"
#include "platform/json/encode.h"
#include "platform/sync/select.h"
#include "tools/logging/system-logger/system_logger.h"

namespace plugin_api {

namespace pc = tools::plugin_client;
using platform::Error;
using platform::http::RequestContext;

namespace {

constexpr std::string_view kBodyKey = "body";
// The most chunks one step takes from the data queue.
constexpr std::size_t kMaxBatch = 512;

// The stream's one error chunk: the failure's innermost text, no rows.
pc::DataChunk ErrorChunk(const Error& err) {
  pc::DataChunk chunk;
  chunk.Error = err.Innermost().Text();
  return chunk;
}

}  // namespace

Error appendChunk(pc::DataChunk& chunk, std::string* out) {
  const std::size_t before = out->size();
  platform::json::Writer jw(out);
  platform::json::Write(jw, chunk);
  if (!jw.error()) return {};
  out->resize(before);
  return platform::Wrap(jw.error(), "module_api - writeChunk Marshal failed");
}

Error writeChunk(platform::http::ResponseWriter& w, pc::DataChunk& chunk, std::string* scratch) {
  scratch->clear();
  if (Error err = appendChunk(chunk, scratch)) return err;
  return platform::Wrap(w.Write(*scratch), "module_api - writeChunk Write failed");
}

void Handler::LoadDataMiddleware(RequestContext& c) const {
  pc::LoadDataRequest req;
  if (Error err = rest_service_->Bind(c, &req)) return rest_service_->ResponseError(c, err);
  c.Set(std::string(kBodyKey), std::move(req));
  auto& h = c.writer.Header();
  h.Set("Content-Type", "application/x-ndjson");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("Transfer-Encoding", "chunked");
  c.Status(200);
  // The status goes out now: from here on it cannot change.
  (void)c.writer.Flush();
}

void Handler::LoadData(RequestContext& c) const {
  // The middleware always runs first and stores the request; a route that
  // runs this handler without it is a programming error, answered by the
  // recovery stage.
  const std::any* stored = c.Get(kBodyKey);
  if (stored == nullptr) {
    throw std::logic_error("plugin_api Handler LoadData: no request stored under \"body\"");
  }
  const auto& req = std::any_cast<const pc::LoadDataRequest&>(*stored);
  // The load runs under a child of the request's context that ends with
  // this handler, so its task stops sending and releases its download on
  // every way out, a failed write included.
  auto [ctx, cancel_load] = platform::WithCancel(c.ctx());
  struct CancelOnExit {
    platform::CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel_load};
  auto& log = tools::logging::System();
  ::plugin_use_case::LoadStreams streams = use_case_->LoadData(ctx, req);

  platform::Channel<pc::DataChunk>* data = streams.data.get();
  platform::Channel<Error>* errors = streams.errors.get();
  // The chunks of one step and their JSON texts, back to back: everything
  // the load has queued goes out in one write and one flush, so that small
  // chunks cost neither a wake-up nor a write each.
  std::vector<pc::DataChunk> batch;
  std::string scratch;
  // How a step left the stream.
  enum class Step {
    kMore,  // chunks went out; more follow
    kEnd,   // the complete chunk or the error chunk went out: a proper end
    kCut,   // the stream stops short: the request ended, a write failed, or
            // the load stopped without its last chunk
  };
  auto writeFailed = [&](const Error& err) {
    log.ErrorlnWithCtx(ctx, platform::Wrap(err, "plugin_api Handler LoadData writeChunk failed").Text());
    return Step::kCut;
  };
  // Encodes the batch in order, up to and including a complete chunk, and
  // sends what it encoded; then the rows go back to the reader for reuse,
  // when it has room for them. A chunk that cannot be encoded ends the
  // stream after the ones before it.
  auto writeBatch = [&]() -> Step {
    scratch.clear();
    Step done = Step::kMore;
    Error marshal;
    for (pc::DataChunk& chunk : batch) {
      if ((marshal = appendChunk(chunk, &scratch))) break;
      if (chunk.Complete) {
        done = Step::kEnd;
        break;
      }
    }
    if (Error err = platform::Wrap(c.writer.Write(scratch), "module_api - writeChunk Write failed")) {
      return writeFailed(err);
    }
    if (marshal) return writeFailed(marshal);
    if (streams.spent) {
      for (pc::DataChunk& chunk : batch) {
        if (!streams.spent->TrySend(chunk.Data)) break;
      }
    }
    batch.clear();
    return done;
  };
  // One step: the first of the request's end, a failure and chunks. The
  // chunks that are ready are taken at once, without waiting, while the
  // request lasts.
  auto step = [&]() -> Step {
    if (data != nullptr && !ctx.Done() && data->TryReceiveSome(batch, kMaxBatch) > 0) return writeBatch();
    std::optional<pc::DataChunk> chunk;
    std::optional<Error> failure;
    auto which = platform::Select(ctx, platform::Recv(data, chunk), platform::Recv(errors, failure));
    if (!which) {
      log.ErrorlnWithCtx(ctx, which.error().Text());
      return Step::kCut;
    }
    if (*which == 1) {
      if (!failure) {  // the load ended without a failure to report
        errors = nullptr;
        return data == nullptr ? Step::kCut : Step::kMore;
      }
      log.ErrorlnWithCtx(ctx, failure->Text());
      // The load queued all its chunks before its failure: those that came
      // after the look at the data queue go out first.
      if (data != nullptr) {
        while (data->TryReceiveSome(batch, kMaxBatch) > 0) {
          if (Step done = writeBatch(); done != Step::kMore) return done;
        }
      }
      pc::DataChunk error_chunk = ErrorChunk(*failure);
      if (Error err = writeChunk(c.writer, error_chunk, &scratch)) return writeFailed(err);
      return Step::kEnd;
    }
    if (!chunk) {  // the load ended; a failure may still be waiting
      data = nullptr;
      return errors == nullptr ? Step::kCut : Step::kMore;
    }
    batch.push_back(std::move(*chunk));
    if (!batch.back().Complete) data->TryReceiveSome(batch, kMaxBatch - 1);
    return writeBatch();
  };
  // A stream cut short must not end like a whole one: the answer is
  // abandoned (no last chunk, the connection closes), so the client sees
  // the truncation.
  while (true) {
    if (c.writer.ClientGone()) {
      log.ErrorlnWithCtx(ctx, "client gone in middle of stream");
      return c.writer.AbortResponse();
    }
    const Step done = step();
    if (done == Step::kCut) return c.writer.AbortResponse();
    if (Error err = c.writer.Flush()) {
      log.ErrorlnWithCtx(ctx, platform::Wrap(err, "plugin_api Handler LoadData writeChunk failed").Text());
      return c.writer.AbortResponse();
    }
    if (done == Step::kEnd) return;
  }
}

}  // namespace plugin_api
