#pragma once

// Selection of handler chains by AMQP topic matching.
//
// A binding key and a routing key are words separated by "."; empty words
// count (the empty key is one empty word). In a binding key "*" stands for
// exactly one word and "#" for zero or more. The engine keeps the binding
// keys in a trie of words, where "*" and "#" are ordinary children, and
// matches a routing key by visiting the trie: at each node the "#" paths
// (taking 0, 1, 2, ... words) before the "*" path before the literal path.
// Every handler list reached is collected once per path that reaches it, in
// visiting order, so
//
//   a.* -> A, a.# -> B, #.c -> C
//   Route("a.b.c") == C, B      Route("a.b") == B, A
//   Route("a") == B             Route("c") == C
//
// Filled before serving; Route is then safe for concurrent use.

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tools::rabbitmq {

class DeliveryContext;

// A handler of one delivery.
using ControllerFunc = std::function<void(DeliveryContext&)>;

// Selects handlers by routing key.
class RouterEngine {
 public:
  virtual ~RouterEngine() = default;
  // Makes handlers the chain of binding_key, replacing an earlier chain of
  // the same key.
  virtual void AddBinding(std::string_view binding_key, std::vector<ControllerFunc> handlers) = 0;
  // The chains that routing_key matches, concatenated in visiting order.
  virtual std::vector<ControllerFunc> Route(std::string_view routing_key) const = 0;
};

struct topicRouterTrieNode {
  std::string word;  // the word leading here; empty at the root
  std::map<std::string, std::unique_ptr<topicRouterTrieNode>, std::less<>> children;
  std::vector<ControllerFunc> bindings;  // the chain of the key ending here; empty if none

  const topicRouterTrieNode* child(std::string_view w) const;
};

class topicRouterEngine final : public RouterEngine {
 public:
  topicRouterEngine();

  void AddBinding(std::string_view binding_key, std::vector<ControllerFunc> handlers) override;
  std::vector<ControllerFunc> Route(std::string_view routing_key) const override;

 private:
  void visit(const topicRouterTrieNode& node, std::span<const std::string_view> words,
             std::vector<ControllerFunc>& result) const;

  std::unique_ptr<topicRouterTrieNode> routingTrieRoot;
};

// Splits key at every "."; empty words are kept.
std::vector<std::string_view> SplitTopicWords(std::string_view key);

}  // namespace tools::rabbitmq
