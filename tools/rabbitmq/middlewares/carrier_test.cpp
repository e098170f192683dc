/*
 * Checks the carrier against a table that starts with one number and one text entry, so that
 * reading, replacing, adding and listing are all seen on the same headers.
 */
#include "tools/rabbitmq/middlewares/carrier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tools::rabbitmq::middlewares {
namespace {

TEST(HeadersCarrier, ReadsAndWritesTextEntriesOfTheTable) {
  platform::amqp::Table headers{{"x-count", platform::amqp::FieldValue(std::int32_t{3})},
                                {"tracestate", platform::amqp::FieldValue("a=1")}};
  HeadersCarrier carrier(headers);
  carrier.Set("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  // Overwrites the "a=1" the table began with.
  carrier.Set("tracestate", "b=2");

  EXPECT_EQ(carrier.Get("traceparent"), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  EXPECT_EQ(carrier.Get("tracestate"), "b=2");
  EXPECT_EQ(carrier.Get("x-count"), "");  // not text
  EXPECT_EQ(carrier.Get("missing"), "");
  // The order of keys is left open. x-count is listed even though Get reads it as empty.
  EXPECT_THAT(carrier.Keys(),
              testing::UnorderedElementsAre("x-count", "tracestate", "traceparent"));
  EXPECT_EQ(*headers.at("tracestate").Text(), "b=2");  // written through to the table
}

}  // namespace
}  // namespace tools::rabbitmq::middlewares
