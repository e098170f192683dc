#include "connector/api/http/export-api/combined_error.h"

#include <string>
#include <utility>

namespace export_api {
namespace {

// The sides of e when e itself (not a cause) is a combined error. A combined
// error wraps nothing, so the search continues only into its sides.
const CombinedError* Sides(const platform::Error& e) {
  return static_cast<const CombinedError*>(e.PayloadIf(typeid(CombinedError)));
}

}  // namespace

platform::Error Combine(platform::Error first, platform::Error second) {
  if (!first) return second;
  if (!second) return first;
  std::string text = first.Text() + "; " + second.Text();
  return platform::Error::WithPayload(std::move(text),
                                      CombinedError{std::move(first), std::move(second)});
}

platform::Error FindWithPayload(const platform::Error& err, const std::type_info& type) {
  for (platform::Error e = err; e; e = e.Cause()) {
    if (e.PayloadIf(type)) return e;
    if (const CombinedError* both = Sides(e)) {
      if (platform::Error found = FindWithPayload(both->first, type)) return found;
      return FindWithPayload(both->second, type);
    }
  }
  return {};
}

bool Contains(const platform::Error& err, const platform::Error& target) {
  for (platform::Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
    if (const CombinedError* both = Sides(e)) {
      return Contains(both->first, target) || Contains(both->second, target);
    }
  }
  return false;
}

}  // namespace export_api
