#pragma once

// The configuration loader's tree of named values. A tree is an object Value
// (see platform/json/value.h) whose members are scalars, lists or nested
// trees. Every file format parses into one, and records convert to and from
// one. Names are matched without regard to ASCII case, the way configuration
// keys are; a tree keeps the spelling of the name that entered it first.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "platform/strings/ascii.h"

namespace platform::config {

using Value = json::Value;
using Kind = json::Kind;
using Object = json::Object;
using Array = json::Array;

// True when a and b are equal after folding ASCII letters to one case.
using strings::EqualFold;

// The member of tree named `name` without regard to case, or nullptr (also
// when tree is not an object).
const Value* FindFold(const Value& tree, std::string_view name);
Value* FindFold(Value& tree, std::string_view name);

// Merges overlay into base, both objects. A member of overlay replaces the
// member of base with the same name (without regard to case), except that two
// trees are merged member by member; members that only base has are kept;
// members that only overlay has are added under their own spelling.
void DeepMerge(Value& base, const Value& overlay);

// Stores value at the path of names below tree (an object), creating the
// trees on the way and replacing a non-tree value that stands in the way.
void SetPath(Value& tree, std::span<const std::string> path, Value value);

// Splits a dotted key ("http.port") into its names.
std::vector<std::string> SplitKey(std::string_view key);

}  // namespace platform::config
