// r7-log-consumer: receives what the service ships to the broker's
// "logstash" exchange and appends each message body to a file, for the
// broker drill that compares the shipped lines with the log file. Declares
// the exchange as the service does, binds a queue to every routing key, and
// when the connection breaks (the broker killed) dials again until stopped;
// each time its queue is bound it appends a line to the --bound file. The
// queue is private, or with --queue a durable one of that name, which the
// broker can declare and bind from definitions at boot, before anyone
// publishes. With --queue-type quorum that queue is a quorum queue: the
// broker writes every message to disk before it confirms it, so what it
// confirmed survives its kill, persistent or not.
//
//   R7_RABBIT_PASSWORD=... r7-log-consumer --port P --user U --out FILE --bound FILE [--queue Q [--queue-type T]]
//
// Runs until SIGINT or SIGTERM.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/amqp/connection.h"
#include "platform/context/context.h"

namespace {

using namespace std::chrono_literals;
namespace amqp = platform::amqp;

void Append(const std::string& path, std::string_view text) {
  if (FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// One connection's life: bind, then copy deliveries to out until the
// connection breaks or ctx ends.
void ConsumeOnce(const platform::Context& ctx, const amqp::Config& cfg, const std::string& out,
                 const std::string& bound, const std::string& name, const std::string& type) {
  auto [dial_ctx, cancel_dial] = platform::WithTimeout(ctx, 2s);
  auto conn = amqp::Connection::Dial(dial_ctx, cfg);
  if (!conn) return cancel_dial();
  auto ch = (*conn)->OpenChannel(dial_ctx);
  if (!ch) return cancel_dial();
  amqp::QueueDeclareArgs queue{.name = name, .durable = !name.empty(), .auto_delete = name.empty(),
                               .exclusive = name.empty()};
  if (!type.empty()) queue.args = amqp::Table{{"x-queue-type", type}};
  auto q = ch ? (*ch)->QueueDeclare(dial_ctx, queue) : platform::Result<amqp::QueueInfo>();
  bool ok = !(*ch)->ExchangeDeclare(dial_ctx, {.name = "logstash", .kind = "topic"}) && q &&
            !(*ch)->QueueBind(dial_ctx, q->name, "#", "logstash");
  auto deliveries = ok ? (*ch)->Consume(dial_ctx, {.queue = q->name, .auto_ack = true})
                       : platform::Result<std::shared_ptr<platform::Channel<amqp::Delivery>>>(
                             std::unexpected(platform::Error::New("not bound")));
  cancel_dial();
  if (!deliveries) return;
  Append(bound, "bound\n");
  FILE* f = std::fopen(out.c_str(), "ab");
  if (!f) return;
  std::vector<amqp::Delivery> batch;
  while (true) {
    auto d = (*deliveries)->Receive(ctx);
    if (!d || !*d) break;
    batch.clear();
    batch.push_back(std::move(**d));
    (*deliveries)->TryReceiveSome(batch, 1024);
    for (const auto& m : batch) std::fwrite(m.body.data(), 1, m.body.size(), f);
    std::fflush(f);
  }
  std::fclose(f);
  auto [close_ctx, cancel_close] = platform::WithTimeout(platform::Background(), 2s);
  (void)(*conn)->Close(close_ctx);
  cancel_close();
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  amqp::Config cfg;
  cfg.heartbeat = 2s;
  if (const char* p = std::getenv("R7_RABBIT_PASSWORD")) cfg.password = p;
  std::string out, bound, queue, type;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    std::string v = argv[i + 1];
    if (a == "--port") cfg.port = static_cast<std::uint16_t>(std::atoi(v.c_str()));
    if (a == "--user") cfg.user = v;
    if (a == "--out") out = v;
    if (a == "--bound") bound = v;
    if (a == "--queue") queue = v;
    if (a == "--queue-type") type = v;
  }
  if (out.empty() || bound.empty()) {
    std::fprintf(stderr, "usage: r7-log-consumer --port P --user U --out FILE --bound FILE\n");
    return 2;
  }
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  std::jthread stopper([&signals, cancel = cancel] {
    int received = 0;
    sigwait(&signals, &received);
    cancel();
  });
  while (!ctx.Err()) {
    ConsumeOnce(ctx, cfg, out, bound, queue, type);
    ctx.WaitFor(100ms);  // before dialling again; ends at once when stopped
  }
  return 0;
}
