#include "tools/rabbitmq/topic_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tools::rabbitmq {
namespace {

// A handler that only carries a name, so a selected chain can be read back.
struct Named {
  std::string name;
  void operator()(DeliveryContext&) const {}
};

std::vector<std::string> Names(const std::vector<ControllerFunc>& chain) {
  std::vector<std::string> names;
  for (const ControllerFunc& f : chain) names.push_back(f.target<Named>()->name);
  return names;
}

ControllerFunc H(std::string name) { return Named{std::move(name)}; }

using Names_ = std::vector<std::string>;

struct Case {
  const char* routing_key;
  Names_ want;
};

void ExpectRoutes(const topicRouterEngine& engine, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Names(engine.Route(c.routing_key)), c.want) << "routing key \"" << c.routing_key
                                                          << "\"";
  }
}

TEST(TopicEngine, MatchesInVisitingOrder) {
  topicRouterEngine engine;
  engine.AddBinding("a.*", {H("A")});
  engine.AddBinding("a.#", {H("B")});
  engine.AddBinding("#.c", {H("C")});
  ExpectRoutes(engine, {{"a.b.c", {"C", "B"}},
                        {"a.b", {"B", "A"}},
                        {"a", {"B"}},
                        {"c", {"C"}},
                        {"b", {}},
                        {"a.b.c.d", {"B"}},
                        // "#" takes 0 words first: "a.c" reaches C through the root's
                        // "#", B through a's "#", A through a's "*".
                        {"a.c", {"C", "B", "A"}}});
}

TEST(TopicEngine, HashAndStarRules) {
  topicRouterEngine hash;
  hash.AddBinding("#", {H("H")});
  ExpectRoutes(hash, {{"", {"H"}}, {"x", {"H"}}, {"x.y.z", {"H"}}, {"..", {"H"}}});

  topicRouterEngine star;
  star.AddBinding("*", {H("S")});
  ExpectRoutes(star, {{"x", {"S"}}, {"", {"S"}}, {"x.y", {}}, {".", {}}});

  // Empty words count: "a..b" has three words and the empty key one.
  topicRouterEngine empty;
  empty.AddBinding("a..b", {H("E")});
  empty.AddBinding("", {H("Z")});
  ExpectRoutes(empty, {{"a..b", {"E"}}, {"a.b", {}}, {"", {"Z"}}, {".", {}}});
}

TEST(TopicEngine, PathsAreCollectedOncePerPath) {
  topicRouterEngine engine;
  // "#.#" reaches its chain through several splits of the same words.
  engine.AddBinding("#.#", {H("D")});
  ExpectRoutes(engine, {{"x", {"D", "D"}}, {"", {"D", "D"}}});

  // A routing key with a literal "*" also takes the child of that name.
  topicRouterEngine literal;
  literal.AddBinding("*", {H("S")});
  ExpectRoutes(literal, {{"*", {"S", "S"}}});
}

TEST(TopicEngine, LaterBindingOfSameKeyReplacesChain) {
  topicRouterEngine engine;
  engine.AddBinding("k.*", {H("old1"), H("old2")});
  engine.AddBinding("k.*", {H("new")});
  ExpectRoutes(engine, {{"k.x", {"new"}}});
}

TEST(TopicEngine, ChainsKeepTheirOrder) {
  topicRouterEngine engine;
  engine.AddBinding("q", {H("1"), H("2"), H("3")});
  engine.AddBinding("#", {H("all")});
  ExpectRoutes(engine, {{"q", {"all", "1", "2", "3"}}});
}

}  // namespace
}  // namespace tools::rabbitmq
