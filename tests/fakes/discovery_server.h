#pragma once

// DiscoveryServer: a fake of the platform's discovery service for tests and
// trials. A real HTTP server on loopback that keeps the registered modules
// in memory and answers:
//
//   POST   /api/module/v1/discovery          register (body: the module) -> {"uuid": id}, ids from
//   1 PUT    /api/module/v1/discovery/{name}   heartbeat: 200, or 404 when not registered DELETE
//   /api/module/v1/discovery/{id}     withdraw: 200, or 404 when unknown GET
//   /api/v1/discovery/{name}          the module, or 404 GET    /api/v1/discovery {"rows": [...],
//   "total": n}, filtered by the
//                                            query (type, has_front_url, offset, limit)
//   GET    /metrics                          a line of text
//
// Every request is recorded for assertions. Faults: a queue of statuses per
// call answered before the normal behaviour resumes ("500 once"), a status
// answered every time, and Stop() to refuse connections (Start() listens
// again on the same port).
//
//   DiscoveryServer discovery;
//   ASSERT_TRUE(discovery.Start());
//   discovery.QueueStatuses(DiscoveryCall::kRegister, {500});
//   ... register against discovery.base_url() ...
//   EXPECT_EQ(discovery.Requests(DiscoveryCall::kRegister).size(), 2u);
//
// Safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/http/headers.h"

namespace fakes {

enum class DiscoveryCall {
  kRegister,    // POST /api/module/v1/discovery
  kHeartbeat,   // PUT /api/module/v1/discovery/{name}
  kDeregister,  // DELETE /api/module/v1/discovery/{id}
  kLookup,      // GET /api/v1/discovery/{name} (also the health check)
  kList,        // GET /api/v1/discovery
  kMetrics,     // GET /metrics
  kOther,       // anything else; answered 404
};

struct DiscoveryRecordedRequest {
  DiscoveryCall call = DiscoveryCall::kOther;
  std::string method;
  std::string target;     // as sent: path and query, percent-encoding kept
  std::string path;       // decoded path
  std::string raw_query;  // as sent
  platform::http::Headers headers;
  std::string body;
  std::chrono::steady_clock::time_point at;  // when it arrived

  // The decoded values of the query parameter `name`, in order.
  std::vector<std::string> Query(std::string_view name) const;
};

// One registered module, as the registration body gave it.
struct DiscoveryModule {
  std::uint64_t id = 0;
  std::string front_url, back_url, version, name, display_name, type;
  std::string role_model;  // the role_model member as JSON text; "" when absent
};

struct DiscoveryServerOptions {
  // "host:port"; port 0 takes a free one.
  std::string address = "127.0.0.1:0";
  // Called with each request as it is recorded (before it is answered).
  std::function<void(const DiscoveryRecordedRequest&)> on_request;
};

class DiscoveryServer {
 public:
  explicit DiscoveryServer(DiscoveryServerOptions options = {});
  // Stops the server if it runs.
  ~DiscoveryServer();
  DiscoveryServer(const DiscoveryServer&) = delete;
  DiscoveryServer& operator=(const DiscoveryServer&) = delete;

  // Listens and serves on a thread of its own; after a Stop, on the port it
  // had before. Returns the bound port.
  [[nodiscard]] platform::Result<std::uint16_t> Start();
  // Shuts the server down: connections are refused until Start. Idempotent.
  void Stop();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>".
  std::string base_url() const;

  // Statuses the next calls of `call` answer, one each, in order; then the
  // normal behaviour resumes. A 2xx status keeps the call's normal work and
  // body; any other answers an error body and changes nothing.
  void QueueStatuses(DiscoveryCall call, std::vector<int> statuses);
  // A status every call of `call` answers once the queue is empty; 0 switches it off.
  void SetStatus(DiscoveryCall call, int status);
  // Every call of `call` waits this long before it is answered (or until
  // the client goes away); zero switches it off.
  void SetDelay(DiscoveryCall call, std::chrono::milliseconds delay);

  // Registers a module directly (as another module would); returns its id.
  std::uint64_t AddModule(DiscoveryModule module);
  // Forgets the module of that name (so its heartbeat gets 404).
  void RemoveModule(std::string_view name);
  std::vector<DiscoveryModule> Modules() const;

  // Every request received so far, in order of arrival; or those of one call.
  std::vector<DiscoveryRecordedRequest> Requests() const;
  std::vector<DiscoveryRecordedRequest> Requests(DiscoveryCall call) const;
  void ClearRequests();
  // Waits until `count` requests of `call` have arrived or timeout passed;
  // true when they have.
  bool WaitForRequests(DiscoveryCall call, std::size_t count,
                       std::chrono::steady_clock::duration timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The name of a call ("register", "heartbeat", ...), for printing.
std::string_view DiscoveryCallName(DiscoveryCall call);

}  // namespace fakes
