// Log shipping against the private test broker: the system logger in its
// shipping configuration publishes each line to "logstash".

#include "tools/logging/hooks/logstash_system_hook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/amqp/connection.h"
#include "platform/amqp/testing/broker.h"
#include "tools/logging/system-logger/system_logger.h"
#include "tools/rabbitmq/connection.h"

namespace tools::logging::hooks {
namespace {

using namespace std::chrono_literals;
namespace amqp = platform::amqp;

std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

// A queue bound to the log exchange, read through a channel of our own.
struct LogReader {
  std::shared_ptr<amqp::Connection> conn;
  std::shared_ptr<amqp::Channel> ch;
  std::shared_ptr<platform::Channel<amqp::Delivery>> deliveries;

  static LogReader Open(const amqp::Config& cfg) {
    auto ctx = platform::Background();
    LogReader r;
    r.conn = amqp::Connection::Dial(ctx, cfg).value();
    r.ch = r.conn->OpenChannel(ctx).value();
    EXPECT_FALSE(r.ch->ExchangeDeclare(ctx, {.name = "logstash", .kind = "topic"}));
    auto q = r.ch->QueueDeclare(ctx, {.exclusive = true}).value();
    EXPECT_FALSE(r.ch->QueueBind(ctx, q.name, "logstash.r7-office.system", "logstash"));
    r.deliveries = r.ch->Consume(ctx, {.queue = q.name, .auto_ack = true}).value();
    return r;
  }
  // The reader's connection is closed before the test ends: a connection
  // left to close in the background could still be closing when the test
  // program exits.
  ~LogReader() {
    if (conn) {
      auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 10s);
      (void)conn->Close(ctx);
      cancel();
    }
  }
  LogReader() = default;
  LogReader(LogReader&&) = default;

  amqp::Delivery Next() {
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 60s);
    auto d = deliveries->Receive(ctx);
    cancel();
    EXPECT_TRUE(d && *d) << "no message on logstash";
    return d && *d ? **d : amqp::Delivery{};
  }
};

class LogShipping : public testing::Test {
 protected:
  void SetUp() override {
    auto b = amqp::testing::LoadTestBroker();
    ASSERT_TRUE(b) << b.error().Text();
    broker_ = *b;
    dir_ = std::filesystem::temp_directory_path() /
           ("r7-shipping-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    log_path_ = (dir_ / "r7-office.log").string();
  }
  void TearDown() override {
    // Back to local destinations, so later records do not wait on a broker.
    system_logger::DefaultSystemLoggerInit(log_path_, "r7-office", platform::log::Level::kInfo);
    // Closed here rather than in the background, so that none is still
    // closing when the test program exits.
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 10s);
    for (const auto& conn : conns_) conn->Close(ctx);
    cancel();
    std::filesystem::remove_all(dir_);
  }

  // A broker connection whose reconnections wait until gate is done, so a
  // test can get ready before the publisher is back.
  std::shared_ptr<rabbitmq::Connection> Connect() {
    auto [open, cancel] = platform::WithCancel(platform::Background());
    cancel();
    return Connect(open);
  }
  std::shared_ptr<rabbitmq::Connection> Connect(platform::Context gate) {
    amqp::Config cfg = broker_.ClientConfig();
    auto conn = amqp::Connection::Dial(platform::Background(), cfg);
    EXPECT_TRUE(conn) << conn.error().Text();
    return conns_.emplace_back(rabbitmq::Connection::NewConnection(
        *conn,
        [cfg, gate] {
          gate.Wait();
          return amqp::Connection::Dial(platform::Background(), cfg);
        },
        {rabbitmq::ConnectionWithLogger({.Logger = std::make_shared<rabbitmq::nopLogger>()})}));
  }

  amqp::testing::TestBroker broker_;
  std::vector<std::shared_ptr<rabbitmq::Connection>> conns_;
  std::filesystem::path dir_;
  std::string log_path_;
};

TEST_F(LogShipping, InfoLineIsPublishedAsInTheFileAndSuppressedOnesAreNot) {
  LogReader reader = LogReader::Open(broker_.ClientConfig());
  auto conn = Connect();
  ASSERT_FALSE(system_logger::InitializeSystemLogger(log_path_, "r7-office",
                                                     platform::log::Level::kInfo, conn, 42));
  auto ctx = platform::Background();
  System().InfofWithCtx(WithoutShipping(ctx), "kept local {}", 1);
  System().InfofWithCtx(ctx, "shipped {}", "line");

  amqp::Delivery d = reader.Next();
  std::vector<std::string> lines = FileLines(log_path_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("message=\"kept local 1\""), std::string::npos) << lines[0];
  EXPECT_EQ(d.body, lines[1]);
  EXPECT_NE(d.body.find("message=\"shipped line\""), std::string::npos) << d.body;
  EXPECT_NE(d.body.find("instanceID=42"), std::string::npos) << d.body;
  EXPECT_EQ(d.exchange, "logstash");
  EXPECT_EQ(d.routing_key, "logstash.r7-office.system");
  EXPECT_EQ(static_cast<const amqp::Properties&>(d), amqp::Properties{});

  // Nothing else was published: the suppressed record never went out.
  EXPECT_FALSE(reader.deliveries->TryReceive().has_value());
}

TEST_F(LogShipping, LogCallDuringOutageReturnsAfterRestartAndArrives) {
  auto [gate, open_gate] = platform::WithCancel(platform::Background());
  auto conn = Connect(gate);
  ASSERT_FALSE(system_logger::InitializeSystemLogger(log_path_, "r7-office",
                                                     platform::log::Level::kInfo, conn, 7));
  ASSERT_FALSE(broker_.Run("kill"));

  auto call = std::async(std::launch::async, [] {
    System().InfofWithCtx(platform::Background(), "during the outage");
  });
  EXPECT_EQ(call.wait_for(3s), std::future_status::timeout) << "the log call did not wait";

  ASSERT_FALSE(broker_.Run("restart"));
  // The restarted broker has lost the (transient) exchange and every
  // binding: bind the reader before the connection may come back.
  LogReader reader = LogReader::Open(broker_.ClientConfig());
  open_gate();
  ASSERT_EQ(call.wait_for(120s), std::future_status::ready) << "the log call never returned";
  amqp::Delivery d = reader.Next();
  EXPECT_NE(d.body.find("message=\"during the outage\""), std::string::npos) << d.body;
}

}  // namespace
}  // namespace tools::logging::hooks
