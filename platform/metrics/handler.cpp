/*
 * Answers a scrape by gathering metric families, encoding them in the format negotiated from
 * Accept, and compressing the text when AcceptsGzip finds a usable coding. The whole body is built
 * in memory before the status is written, so a failed gather can still become a 500. The two error
 * counters are looked up once, when the handler is made, and shared by its calls.
 */
#include "platform/metrics/handler.h"

#include <zlib.h>

#include <cstdlib>

#include "platform/metrics/counter.h"
#include "platform/metrics/internal/text.h"
#include "platform/metrics/text_format.h"
#include "platform/strings/ascii.h"

namespace platform::metrics {

bool AcceptsGzip(std::string_view header) {
  // An empty header gives one empty part, which matches neither name, so the answer is false.
  for (std::string_view part : internal::Split(header, ',')) {
    std::size_t semi = part.find(';');
    std::string coding = strings::ToLower(internal::TrimSpace(part.substr(0, semi)));
    if (coding != "gzip" && coding != "*") continue;
    // A coding without a weight counts as accepted. For "deflate, gzip;q=0.5" the second part
    // gives 0.5 and returns true, while "gzip;q=0" gives 0 and the loop moves on.
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string_view param = internal::TrimSpace(part.substr(semi + 1));
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        q = std::strtod(std::string(param.substr(2)).c_str(), nullptr);
      }
    }
    if (q > 0) return true;
  }
  return false;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16 ask for a gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();  // only a bad parameter or no memory can fail here
  }
  // Sized for the worst case up front, so a single deflate call with Z_FINISH can complete the
  // stream without a loop to grow the output.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) std::abort();  // the buffer is large enough by deflateBound
  return out;
}

platform::http::HandlerFunc HandlerFor(std::shared_ptr<Gatherer> gatherer, HandlerOpts opts) {
  auto errors = NewCounterVec({.name = "promhttp_metric_handler_errors_total",
                               .help = "Total number of internal errors encountered by the promhttp metric handler."},
                              {"cause"});
  // Looking both children up here creates them, so each cause is exposed with the value 0 before
  // its first failure.
  Counter& gathering = errors->WithLabelValues({"gathering"});
  Counter& encoding = errors->WithLabelValues({"encoding"});
  if (opts.registerer) {
    // A second handler on the same registerer shares nothing but still works.
    (void)opts.registerer->Register(errors);
  }
  // The vector owns the two counters, so the lambda holds errors to keep the captured references
  // valid, even when there is no registerer.
  return [gatherer = std::move(gatherer), errors, &gathering, &encoding](platform::http::RequestContext& c) {
    auto families = gatherer->Gather();
    if (!families) {
      gathering.Inc();
      c.AddError(families.error());
      c.writer.Header().Set("X-Content-Type-Options", "nosniff");
      c.String(500, "An error has occurred while serving metrics:\n\n" + families.error().Text());
      return;
    }
    const Format format = Negotiate(c.request.headers.Get("Accept"));
    std::string body;
    body.reserve(16 * 1024);
    Encode(*families, format, body);
    if (AcceptsGzip(c.request.headers.Get("Accept-Encoding"))) {
      body = Gzip(body);
      c.writer.Header().Set("Content-Encoding", "gzip");
    }
    c.writer.Header().Set("Content-Type", ContentType(format));
    c.writer.WriteHeader(200);
    // The 200 has already been handed to the writer, so a failed write can only be counted and
    // recorded on the context.
    if (Error err = c.writer.Write(body)) {
      encoding.Inc();
      c.AddError(std::move(err));
    }
  };
}

}  // namespace platform::metrics
