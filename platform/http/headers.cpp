/*
 * Keeps header fields in one list in insertion order, where lookups scan from the front ignoring
 * case and repeated names stay separate entries.
 */
#include "platform/http/headers.h"

#include <algorithm>

#include "platform/strings/ascii.h"

namespace platform::http {

bool EqualFold(std::string_view a, std::string_view b) { return strings::EqualFold(a, b); }

// The view points into the stored string, so it holds only while that field is unchanged. Has
// tells an absent name from an empty value.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The replacement goes to the end, not to the old field's place.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace platform::http
