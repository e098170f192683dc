#pragma once

// Shape: what a binding will read of a JSON value, so that the parser can
// skip the rest instead of building it. A record's shape names the members
// it binds; every other member, with everything inside it, is dropped as it
// is read. A list or object where a binding takes neither is kept empty,
// since only its kind reaches the binding's error. bind.h derives the shape
// of a declared record from its JsonFields() (ShapeOf<T>()).
//
// Shapes are constant data with static storage; safe for concurrent use.

#include <span>
#include <string_view>

namespace platform::json {

struct Shape;
// Shapes refer to the shapes inside them through functions, so that a
// record may contain itself.
using ShapeRef = const Shape& (*)();

struct Shape {
  enum class Kind {
    kAny,     // any value, built whole (a free-form Value, a type with its own binding)
    kScalar,  // a number, text, bool or null: a list or an object is kept empty
    kRecord,  // an object whose members named in `names` are built, each with the
              // shape at the same index of `members`; other members are dropped
    kList,    // an array whose elements have shape `element`
    kMap,     // an object whose every member has shape `element`
  };

  Kind kind = Kind::kAny;
  std::span<const std::string_view> names;  // kRecord
  std::span<const ShapeRef> members;        // kRecord
  ShapeRef element = nullptr;               // kList, kMap
};

}  // namespace platform::json
