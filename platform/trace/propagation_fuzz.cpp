// Fuzzes the extraction of trace context and baggage from the headers of an
// incoming request: traceparent, tracestate and baggage, given as the input's
// first three lines.
//
// Checked: what a propagator extracts it injects again in a form that
// extracts to the same headers (a second round changes nothing); a tracestate
// or baggage value that parses prints as a value that parses, prints the
// same again, and holds the same list unless printing left members out to
// keep within the limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/trace/baggage.h"
#include "platform/trace/carrier.h"
#include "platform/trace/propagation.h"
#include "platform/trace/trace_state.h"

namespace {

namespace trace = platform::trace;

// Takes the text up to the next line break (or the rest) off s.
std::string NextLine(std::string_view& s) {
  const std::size_t nl = s.find('\n');
  std::string line(s.substr(0, nl));
  s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  return line;
}

template <class T>
void CheckReparse(const std::string& header) {
  auto first = T::Parse(header);
  if (!first) return;
  const std::string printed = first->String();
  auto second = T::Parse(printed);
  if (!second || second->String() != printed) std::abort();
  if (second->Members().size() == first->Members().size() && !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 32 * 1024) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  trace::MapCarrier carrier;
  carrier.Set("traceparent", NextLine(in));
  carrier.Set("tracestate", NextLine(in));
  carrier.Set("baggage", NextLine(in));

  CheckReparse<trace::TraceState>(carrier.Get("tracestate"));
  CheckReparse<trace::Baggage>(carrier.Get("baggage"));

  static const auto propagator =
      trace::CompositePropagator({trace::TraceContextPropagator(), trace::BaggagePropagator()});
  const platform::Context ctx = propagator->Extract(platform::Background(), carrier);
  trace::MapCarrier first;
  propagator->Inject(ctx, first);
  const platform::Context again = propagator->Extract(platform::Background(), first);
  trace::MapCarrier second;
  propagator->Inject(again, second);
  if (first.Entries() != second.Entries()) std::abort();
  return 0;
}
