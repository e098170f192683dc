#pragma once

// Span: one timed operation of a trace. A span keeps its name, kind, parent,
// status and attributes in memory while it is open; nothing exports it, so it
// is dropped with its last reference. Spans are shared through contexts
// (std::shared_ptr) and are safe for concurrent use. A span that was not
// sampled, or that stands for a remote parent, is not recording: its setters
// do nothing, but its SpanContext is still propagated.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/trace/span_context.h"

namespace platform::trace {

enum class SpanKind {
  kInternal,  // an operation inside the process
  kServer,    // the handling of an incoming request
  kClient,    // an outgoing request
  kProducer,  // the sending of a message
  kConsumer,  // the handling of a received message
};

enum class StatusCode {
  kUnset,  // nothing said: the default
  kError,  // the operation failed
  kOk,     // explicitly marked successful; final
};

struct Status {
  StatusCode code = StatusCode::kUnset;
  std::string description;  // kept only for kError
  friend bool operator==(const Status&, const Status&) = default;
};

using AttributeValue = std::variant<bool, std::int64_t, double, std::string>;

struct Attribute {
  std::string key;
  AttributeValue value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

// Limits on what a recording span keeps.
struct SpanLimits {
  // Attributes beyond this count are dropped (updates of kept keys still apply).
  int attribute_count = 128;
  // Text attribute values are cut to this many bytes (on a UTF-8 boundary);
  // negative means no limit.
  int attribute_value_length = -1;
};

class Span {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // A recording span. Use a Tracer to start spans; this is for the tracer.
  Span(SpanContext context, SpanContext parent, std::string name, SpanKind kind,
       std::vector<Attribute> attributes, SpanLimits limits, TimePoint start);
  // A non-recording span that carries `context` only.
  explicit Span(SpanContext context);
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanContext& GetSpanContext() const { return context_; }
  bool IsRecording() const { return recording_; }

  // Sets the status. An error description is kept, others dropped; a status
  // never goes back from kOk, nor from kError to kUnset.
  void SetStatus(StatusCode code, std::string description = {});
  // Adds or replaces an attribute, within the limits.
  void SetAttribute(std::string key, AttributeValue value);
  void SetName(std::string name);
  // Ends the span at `end` (now when not given). Later calls do nothing.
  void End(std::optional<TimePoint> end = std::nullopt);

  // Readers, for diagnostics and tests.
  std::string Name() const;
  SpanKind Kind() const { return kind_; }
  const SpanContext& Parent() const { return parent_; }
  Status GetStatus() const;
  std::vector<Attribute> Attributes() const;
  bool Ended() const;

 private:
  void setAttributeLocked(std::string key, AttributeValue value);

  const SpanContext context_;
  const SpanContext parent_;
  const SpanKind kind_ = SpanKind::kInternal;
  const bool recording_;
  const SpanLimits limits_;
  const TimePoint start_;

  mutable std::mutex mu_;
  std::string name_;                   // guarded by mu_
  Status status_;                      // guarded by mu_
  std::vector<Attribute> attributes_;  // guarded by mu_
  std::optional<TimePoint> end_;       // guarded by mu_
};

}  // namespace platform::trace
