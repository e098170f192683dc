#pragma once

// Router: groups of handler chains, one group per queue. Each group declares
// its exchange and queue, consumes with a number of workers, and selects the
// chains of a delivery by topic matching of its routing key (topic_engine.h).
//
//   Router router;
//   router.Group(exchange, queue, {.PrefetchCount = 10}, {.ConsumerName = "r7"})
//       .Route("orders.*", validate, store)
//       .Route("orders.#", audit);
//
// Filled before the server starts; only read while serving.

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/rabbitmq/params.h"
#include "tools/rabbitmq/topic_engine.h"

namespace tools::rabbitmq {

class RouterGroup {
 public:
  RouterGroup(ExchangeParams exchange, QueueParams queue, QualityOfService qos,
              ConsumerParams consumer);
  RouterGroup(const RouterGroup&) = delete;
  RouterGroup& operator=(const RouterGroup&) = delete;

  // Binds binding_key with the chain handlers (replacing an earlier chain of
  // the same key; the key is then bound twice at the broker). Returns this
  // group, so calls chain.
  template <class... H>
  RouterGroup& Route(std::string_view binding_key, H&&... handlers) {
    return route(binding_key, std::vector<ControllerFunc>{ControllerFunc(std::forward<H>(handlers))...});
  }

  RouterEngine& engine() const { return *engine_; }
  const ExchangeParams& exchangeParams() const { return exchangeParams_; }
  const QueueParams& queueParams() const { return queueParams_; }
  const QualityOfService& qos() const { return qos_; }
  const ConsumerParams& queueConsumerParams() const { return queueConsumerParams_; }
  int workers() const { return workers_; }
  void set_workers(int workers) { workers_ = workers; }
  // The binding keys, in the order routed.
  const std::vector<std::string>& bindings() const { return bindings_; }

 private:
  RouterGroup& route(std::string_view binding_key, std::vector<ControllerFunc> handlers);

  std::unique_ptr<RouterEngine> engine_;
  ExchangeParams exchangeParams_;
  QueueParams queueParams_;
  QualityOfService qos_;
  ConsumerParams queueConsumerParams_;
  int workers_ = 1;
  std::vector<std::string> bindings_;
};

// Changes a new group; applied in order by Group.
using GroupOption = std::function<void(RouterGroup&)>;

// Consumes with n workers, each with a channel and a consumer of its own.
GroupOption GroupWithWorkers(int n);

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A new group with a topic engine, the given parameters and one worker,
  // changed by the options in order, appended to the router.
  RouterGroup& Group(ExchangeParams exchange, QueueParams queue, QualityOfService qos,
                     ConsumerParams consumer, const std::vector<GroupOption>& options = {});

  // The groups in creation order; references stay valid for the router's life.
  const std::list<RouterGroup>& queuesGroups() const { return queuesGroups_; }

 private:
  std::list<RouterGroup> queuesGroups_;
};

}  // namespace tools::rabbitmq
