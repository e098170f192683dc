/*
 * Checks an exemplar's labels and reads the clock before taking the slot's lock, which keeps the
 * locked part down to copying, and gives readers a copy of what is stored.
 */
#include "platform/metrics/internal/exemplar_slot.h"

#include <chrono>

#include "platform/metrics/registry.h"

namespace platform::metrics::internal {
namespace {

// Characters (code points) of a UTF-8 text.
std::size_t Runes(const std::string& s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte character
  // counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

constexpr std::size_t kMaxExemplarRunes = 128;

}  // namespace

void ExemplarSlot::Store(const Labels& labels, double value) {
  std::size_t runes = 0;
  for (const Label& l : labels) {
    if (!IsValidLabelName(l.name)) return;
    // Names count too: "traceID" with a 32-character value uses 39 of the 128.
    runes += Runes(l.name) + Runes(l.value);
  }
  if (runes > kMaxExemplarRunes) return;
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A Load in progress also holds this lock, so a scrape can cause a drop as well.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  e_.labels.resize(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    e_.labels[i].name.assign(labels[i].name);
    e_.labels[i].value.assign(labels[i].value);
  }
  e_.value = value;
  e_.timestamp = now;
  set_ = true;
}

std::optional<Exemplar> ExemplarSlot::Load() const {
  std::lock_guard lock(mu_);
  if (!set_) return std::nullopt;
  return e_;
}

}  // namespace platform::metrics::internal
