// Fuzzes topic matching: the input is up to 8 binding keys and a routing key,
// one per line (the last line is the routing key). Every binding's handler
// must be selected exactly when a plain word-by-word matcher says the binding
// matches the routing key, and never for a key that does not match.
//
// Keys are limited to 255 bytes, as the protocol's short strings are, and
// a binding to two "#" words: the bindings are the service's own, and each
// further "#" multiplies the number of paths by the number of words.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/rabbitmq/topic_engine.h"

namespace {

using tools::rabbitmq::SplitTopicWords;

struct Named {
  std::size_t index;
  void operator()(tools::rabbitmq::DeliveryContext&) const {}
};

// Whether binding words b[i..] match routing words r[j..].
bool Matches(const std::vector<std::string_view>& b, std::size_t i,
             const std::vector<std::string_view>& r, std::size_t j) {
  if (i == b.size()) return j == r.size();
  if (b[i] == "#") {
    for (std::size_t k = j; k <= r.size(); ++k) {
      if (Matches(b, i + 1, r, k)) return true;
    }
    return false;
  }
  if (j == r.size()) return false;
  if (b[i] == "*" || b[i] == r[j]) return Matches(b, i + 1, r, j + 1);
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (lines.size() < 9) {
    std::size_t nl = input.find('\n');
    lines.push_back(input.substr(0, nl));
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  std::string_view routing_key = lines.back();
  lines.pop_back();
  if (routing_key.size() > 255) return 0;

  tools::rabbitmq::topicRouterEngine engine;
  std::vector<std::string> bindings;
  for (std::string_view key : lines) {
    if (key.size() > 255) return 0;
    std::size_t hashes = 0;
    for (std::string_view w : SplitTopicWords(key)) hashes += w == "#";
    if (hashes > 2) return 0;
    bindings.emplace_back(key);
  }
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    engine.AddBinding(bindings[i], {Named{i}});
  }

  std::vector<bool> selected(bindings.size(), false);
  for (const auto& f : engine.Route(routing_key)) {
    const Named* named = f.target<Named>();
    if (named == nullptr) std::abort();
    selected[named->index] = true;
  }
  std::vector<std::string_view> r = SplitTopicWords(routing_key);
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    // A later binding of the same key replaces the earlier one's chain.
    bool replaced = false;
    for (std::size_t j = i + 1; j < bindings.size(); ++j) replaced |= bindings[j] == bindings[i];
    bool want = !replaced && Matches(SplitTopicWords(bindings[i]), 0, r, 0);
    if (selected[i] != want) std::abort();
  }
  return 0;
}
