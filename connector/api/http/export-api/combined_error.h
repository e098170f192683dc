#pragma once

// Two errors reported as one: an export fails on the exporter's side, on the
// body reader's side, or on both. The combined error's text is
// "<first>; <second>", and the search helpers below look into both sides, so
// a recognised error on either side is still found after combining.

#include <typeinfo>

#include "platform/errors/error.h"

namespace export_api {

// Payload of a combined error: the two errors it holds, both non-empty.
struct CombinedError {
  platform::Error first;
  platform::Error second;
};

// Empty when both are empty; the one present when only one is; otherwise an
// error with the text "<first>; <second>" holding both.
platform::Error Combine(platform::Error first, platform::Error second);

// The error in err's chain, or in the chain of either side of a combined
// error met on the way (first side first), that carries a payload of `type`;
// empty when there is none.
platform::Error FindWithPayload(const platform::Error& err, const std::type_info& type);

template <class T>
platform::Error FindWithPayload(const platform::Error& err) {
  return FindWithPayload(err, typeid(T));
}

// True when target is err, one of its causes, or is found this way on either
// side of a combined error in the chain.
bool Contains(const platform::Error& err, const platform::Error& target);

}  // namespace export_api
