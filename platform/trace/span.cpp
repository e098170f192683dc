/*
 * Holds the state of one span from construction to End. Setters first check recording_, which is
 * const and needs no lock, then take mu_ and do nothing once end_ is set. Readers lock as well and
 * return copies, so a caller never holds a reference into guarded data.
 */
#include "platform/trace/span.h"

namespace platform::trace {
namespace {

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
void CutUtf8(std::string& s, std::size_t n) {
  // Past this check s[n] is a valid index. For "aé" (bytes 61 C3 A9) and n = 2, s[2] is a
  // continuation byte, so n drops to 1 and "a" is left.
  if (s.size() <= n) return;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

}  // namespace

Span::Span(SpanContext context, SpanContext parent, std::string name, SpanKind kind,
           std::vector<Attribute> attributes, SpanLimits limits, TimePoint start)
    : context_(std::move(context)),
      parent_(std::move(parent)),
      kind_(kind),
      recording_(true),
      limits_(limits),
      start_(start),
      name_(std::move(name)) {
  // No lock is needed as the object is not shared yet. Going through the setter applies the limits
  // and lets a later duplicate key replace an earlier one.
  for (auto& a : attributes) setAttributeLocked(std::move(a.key), std::move(a.value));
}

Span::Span(SpanContext context) : context_(std::move(context)), recording_(false) {}

void Span::SetStatus(StatusCode code, std::string description) {
  if (!recording_) return;
  std::lock_guard lock(mu_);
  // Relies on the enum order kUnset < kError < kOk. An equal code passes, so a second kError
  // replaces the description.
  if (end_ || code < status_.code) return;
  if (code != StatusCode::kError) description.clear();
  status_ = {code, std::move(description)};
}

void Span::SetAttribute(std::string key, AttributeValue value) {
  if (!recording_) return;
  std::lock_guard lock(mu_);
  if (end_) return;
  setAttributeLocked(std::move(key), std::move(value));
}

void Span::setAttributeLocked(std::string key, AttributeValue value) {
  if (auto* text = std::get_if<std::string>(&value); text && limits_.attribute_value_length >= 0) {
    CutUtf8(*text, static_cast<std::size_t>(limits_.attribute_value_length));
  }
  for (auto& a : attributes_) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  // With a limit of 2 and keys a and b kept, setting a returns above, while c is dropped here.
  if (static_cast<int>(attributes_.size()) >= limits_.attribute_count) return;
  attributes_.push_back({std::move(key), std::move(value)});
}

void Span::SetName(std::string name) {
  if (!recording_) return;
  std::lock_guard lock(mu_);
  if (!end_) name_ = std::move(name);
}

void Span::End(std::optional<TimePoint> end) {
  if (!recording_) return;
  std::lock_guard lock(mu_);
  if (end_) return;
  end_ = end.value_or(std::chrono::system_clock::now());
}

std::string Span::Name() const {
  std::lock_guard lock(mu_);
  return name_;
}

Status Span::GetStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::vector<Attribute> Span::Attributes() const {
  std::lock_guard lock(mu_);
  return attributes_;
}

bool Span::Ended() const {
  std::lock_guard lock(mu_);
  return end_.has_value();
}

}  // namespace platform::trace
