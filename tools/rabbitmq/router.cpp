/*
 * Builds one group per queue, pairing the handler chains in its topic engine with the list of keys
 * to bind at the broker; options then adjust the finished group in place.
 */
#include "tools/rabbitmq/router.h"

#include <utility>

namespace tools::rabbitmq {

RouterGroup::RouterGroup(ExchangeParams exchange, QueueParams queue, QualityOfService qos,
                         ConsumerParams consumer)
    : engine_(std::make_unique<topicRouterEngine>()),
      exchangeParams_(std::move(exchange)),
      queueParams_(std::move(queue)),
      qos_(qos),
      queueConsumerParams_(std::move(consumer)) {}

RouterGroup& RouterGroup::route(std::string_view binding_key,
                                std::vector<ControllerFunc> handlers) {
  // Stores a copy of the key, so the caller's view need not outlive the call.
  bindings_.emplace_back(binding_key);
  engine_->AddBinding(binding_key, std::move(handlers));
  return *this;
}

GroupOption GroupWithWorkers(int n) {
  return [n](RouterGroup& g) { g.set_workers(n); };
}

RouterGroup& Router::Group(ExchangeParams exchange, QueueParams queue, QualityOfService qos,
                           ConsumerParams consumer, const std::vector<GroupOption>& options) {
  // Constructed inside the list because a group can be neither copied nor moved.
  RouterGroup& group =
      queuesGroups_.emplace_back(std::move(exchange), std::move(queue), qos, std::move(consumer));
  for (const GroupOption& option : options) option(group);
  return group;
}

}  // namespace tools::rabbitmq
