/*
 * Stores handler chains in a trie of words and selects them by walking it recursively with the
 * words of a routing key. Adding and matching cut keys with the same splitter, so both count empty
 * words alike. The words are views into the caller's key: the trie copies those it stores, while a
 * match needs them only until it returns.
 */
#include "tools/rabbitmq/topic_engine.h"

#include <utility>

namespace tools::rabbitmq {

const topicRouterTrieNode* topicRouterTrieNode::child(std::string_view w) const {
  auto it = children.find(w);
  return it == children.end() ? nullptr : it->second.get();
}

std::vector<std::string_view> SplitTopicWords(std::string_view key) {
  std::vector<std::string_view> words;
  for (;;) {
    std::size_t dot = key.find('.');
    // Without a further dot this takes the whole rest, so "a." gives "a" and then an empty word.
    words.push_back(key.substr(0, dot));
    if (dot == std::string_view::npos) return words;
    key.remove_prefix(dot + 1);
  }
}

topicRouterEngine::topicRouterEngine() : routingTrieRoot(std::make_unique<topicRouterTrieNode>()) {}

void topicRouterEngine::AddBinding(std::string_view binding_key,
                                   std::vector<ControllerFunc> handlers) {
  topicRouterTrieNode* node = routingTrieRoot.get();
  for (std::string_view w : SplitTopicWords(binding_key)) {
    auto it = node->children.find(w);
    if (it == node->children.end()) {
      auto child = std::make_unique<topicRouterTrieNode>();
      child->word = std::string(w);
      it = node->children.emplace(std::string(w), std::move(child)).first;
    }
    node = it->second.get();
  }
  // Only the last node gets the chain: after "a.b" alone, the node of "a" stays empty and routing
  // "a" selects nothing.
  node->bindings = std::move(handlers);
}

std::vector<ControllerFunc> topicRouterEngine::Route(std::string_view routing_key) const {
  std::vector<std::string_view> words = SplitTopicWords(routing_key);
  std::vector<ControllerFunc> result;
  visit(*routingTrieRoot, words, result);
  return result;
}

void topicRouterEngine::visit(const topicRouterTrieNode& node,
                              std::span<const std::string_view> words,
                              std::vector<ControllerFunc>& result) const {
  if (words.empty()) {
    // A trailing "#" also matches no word at all.
    if (const topicRouterTrieNode* hash = node.child("#")) visit(*hash, words, result);
    result.insert(result.end(), node.bindings.begin(), node.bindings.end());
    return;
  }
  // k may equal the word count, which lets "#" take everything left: for "b.c" it is 0, 1 and 2.
  if (const topicRouterTrieNode* hash = node.child("#")) {
    for (std::size_t k = 0; k <= words.size(); ++k) visit(*hash, words.subspan(k), result);
  }
  if (const topicRouterTrieNode* star = node.child("*")) visit(*star, words.subspan(1), result);
  if (const topicRouterTrieNode* literal = node.child(words.front())) {
    visit(*literal, words.subspan(1), result);
  }
}

}  // namespace tools::rabbitmq
