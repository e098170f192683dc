/*
 * Turns the broker section of the configuration into AMQP client settings and opens the connection
 * with them. provideRabbit checks the settings first, dials once under the caller's context, and
 * then hands the live connection, together with a factory for later dials, to the reconnecting
 * wrapper. A bad port and a failed first dial come back as errors with the same two prefixes, so
 * the wrapper is created only after a successful dial.
 */
#include "connector/internal/di/ampq_layer.h"

#include <charconv>

#include "tools/logging/system-logger/system_logger.h"
#include "tools/rabbitmq/logger.h"

namespace di {

platform::Result<platform::amqp::Config> rabbitClientConfig(const config::RabbitMQConfig& cfg) {
  unsigned port = 0;
  const char* end = cfg.Port.data() + cfg.Port.size();
  auto [ptr, ec] = std::from_chars(cfg.Port.data(), end, port);
  // from_chars stops at the first character it cannot use, so the end must be checked too: "56x"
  // yields 56 with "x" left over. "-1" fails outright because the target is unsigned. 65536 fits
  // an unsigned but would become 0 in the 16-bit cast below.
  if (ec != std::errc() || ptr != end || port == 0 || port > 65535) {
    return platform::Fail(platform::Errorf("invalid broker port \"{}\"", cfg.Port));
  }
  platform::amqp::Config c;
  c.host = cfg.Host;
  c.port = static_cast<std::uint16_t>(port);
  c.user = cfg.User;
  c.password = cfg.Password;
  c.vhost = cfg.VHost.empty() ? "/" : cfg.VHost;
  c.heartbeat = std::chrono::seconds(10);
  c.locale = "en_US";
  return c;
}

platform::Result<std::shared_ptr<tools::rabbitmq::Connection>> provideRabbit(
    const platform::Context& ctx, const config::RabbitMQConfig& cfg) {
  auto wrap = [](platform::Error err) {
    return platform::Fail(platform::Wrap(platform::Wrap(std::move(err), "di provideRabbit Dial failed"),
                                         "di - provideRabbit Dial failed"));
  };
  auto client = rabbitClientConfig(cfg);
  if (!client) return wrap(client.error());
  auto conn = platform::amqp::Connection::Dial(ctx, *client);
  if (!conn) return wrap(conn.error());

  // Every reconnection dials again with the same settings (connecting and
  // the handshake bounded by the dialer's 30 s each).
  tools::rabbitmq::ConnectionFactory factory =
      [client = *client]() -> platform::Result<std::shared_ptr<platform::amqp::Connection>> {
    // Reconnection can happen long after the caller's context has ended, so it dials under the
    // background context, using the closure's own copy of the settings.
    auto next = platform::amqp::Connection::Dial(platform::Background(), client);
    if (!next) return platform::Fail(platform::Wrap(next.error(), "di provideRabbit Dial failed"));
    return next;
  };
  // The system logger lives as long as the process; the connection only
  // borrows it.
  std::shared_ptr<const tools::Logger> system(std::shared_ptr<void>(),
                                              &tools::logging::System());
  // The logger pointer has an empty owner, so releasing its copies never deletes the logger.
  return tools::rabbitmq::Connection::NewConnection(
      std::move(*conn), std::move(factory),
      {tools::rabbitmq::ConnectionWithLogger({.Logger = tools::rabbitmq::LoggerOf(system)})});
}

}  // namespace di
