/*
 * Drives the info handler through a router from four threads and compares each answer with a
 * descriptor encoded directly from the same stub connector. The stub counts its Info calls, which
 * tells a reused encoding from one rebuilt with equal bytes. Bodies and count are compared only
 * after the threads have joined.
 */
#include "connector/api/http/plugin-api/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/recorder.h"
#include "platform/json/encode.h"

namespace plugin_api {
namespace {

namespace pc = tools::plugin_client;
namespace puc = plugin_use_case;

// A connector that counts how often it is asked for its descriptor.
class CountingInfo final : public puc::Interface {
 public:
  platform::Error CheckConnection(const platform::Context&, const pc::ConnectRequest&) const override {
    return {};
  }
  platform::Result<pc::GetColumnsResponse> GetColumns(const platform::Context&,
                                                      const pc::GetColumnsRequest&) const override {
    return pc::GetColumnsResponse{};
  }
  pc::InfoResponse Info(const platform::Context&) const override {
    ++calls;
    pc::InfoResponse info;
    info.PluginName = "r7-office";
    info.Version = "1.2.3";
    return info;
  }
  puc::LoadStreams LoadData(const platform::Context&, const pc::LoadDataRequest&) const override {
    return {};
  }

  // Mutable because Info is const, atomic because requests run on several threads.
  mutable std::atomic<int> calls = 0;
};

// Concurrent first requests build the descriptor once; every answer carries
// the same bytes, the ones the descriptor encodes to.
TEST(Info, EncodesTheDescriptorOnceForAllRequests) {
  auto connector = std::make_shared<CountingInfo>();
  auto handler = NewHandler(rest_service::NewRestService(), connector);
  platform::http::Router router;
  router.GET("/info", {[handler](platform::http::RequestContext& c) { handler->Info(c); }});
  const std::string want = *platform::json::Marshal(connector->Info(platform::Background()));
  // Building want above already raised the count to 1; without this reset the final count would be
  // 2.
  connector->calls = 0;

  // Sized up front so that threads never resize it: each writes only its own slots, t * 50 + i, so
  // thread 3 fills 150 to 199 and no lock is needed.
  std::vector<std::string> bodies(4 * 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        platform::http::Request req{.method = "GET", .target = "/info", .path = "/info"};
        platform::http::testing::ResponseRecorder w;
        router.ServeHTTP(req, w);
        EXPECT_EQ(w.Status(), 200);
        EXPECT_EQ(w.Header().Get("Content-Type"), "application/json; charset=utf-8");
        bodies[t * 50 + i] = w.body;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(connector->calls, 1);
  for (const auto& body : bodies) ASSERT_EQ(body, want);
}

}  // namespace
}  // namespace plugin_api
