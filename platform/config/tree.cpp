/*
 * Looks up, merges and sets members of Value trees. DeepMerge and SetPath both find names through
 * FindFold, so a name that matches under EqualFold updates the existing member, which keeps its
 * spelling, and a new name is appended. SplitKey turns a dotted key into the path that SetPath
 * takes.
 */
#include "platform/config/tree.h"

#include <algorithm>

namespace platform::config {
const Value* FindFold(const Value& tree, std::string_view name) {
  if (tree.kind() != Kind::kObject) return nullptr;
  for (const auto& [k, v] : tree.as_object()) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

Value* FindFold(Value& tree, std::string_view name) {
  return const_cast<Value*>(FindFold(static_cast<const Value&>(tree), name));
}

// Only two objects merge member by member; in any other pairing, arrays included, the overlay's
// value replaces the old one whole.
void DeepMerge(Value& base, const Value& overlay) {
  for (const auto& [name, value] : overlay.as_object()) {
    Value* existing = FindFold(base, name);
    if (existing == nullptr) {
      base.as_object().emplace_back(name, value);
    } else if (existing->kind() == Kind::kObject && value.kind() == Kind::kObject) {
      DeepMerge(*existing, value);
    } else {
      *existing = value;
    }
  }
}

// Missing objects along the path are created, and a non-object in the way is replaced: setting
// http.port where http is 5 discards the 5.
void SetPath(Value& tree, std::span<const std::string> path, Value value) {
  if (path.empty()) return;
  Value* node = &tree;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    Value* child = FindFold(*node, path[i]);
    if (child == nullptr) {
      node->as_object().emplace_back(path[i], Value(Object{}));
      child = &node->as_object().back().second;
    } else if (child->kind() != Kind::kObject) {
      *child = Value(Object{});
    }
    node = child;
  }
  if (Value* leaf = FindFold(*node, path.back())) {
    *leaf = std::move(value);
  } else {
    node->as_object().emplace_back(path.back(), std::move(value));
  }
}

std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> names;
  for (std::size_t start = 0;;) {
    const std::size_t dot = key.find('.', start);
    // Without a further dot the count is huge and substr stops at the end. "a..b" gives "a", ""
    // and "b".
    names.emplace_back(key.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return names;
}

}  // namespace platform::config
