/*
 * Checks the conversion between our tables or properties and rabbitmq-c's structures by encoding a
 * value, decoding the result and comparing it with the input. The encoded form lives in a pool, so
 * each test keeps its pool alive until decoding is done. The nesting limit is tested on both
 * sides, with the decoder fed a structure that the encoder itself refuses to build.
 */
#include "platform/amqp/table.h"

#include <gtest/gtest.h>

#include "platform/amqp/internal/codec.h"

namespace platform::amqp {
namespace {

// Frees the pool on scope exit, also when an ASSERT returns early.
struct PoolGuard {
  PoolGuard() { init_amqp_pool(&pool, 1024); }
  ~PoolGuard() { empty_amqp_pool(&pool); }
  amqp_pool_t pool;
};

// A value nested `depth` levels deep counting the outer table as level 1.
Table Nested(int depth, bool arrays) {
  FieldValue v(std::string("leaf"));
  // The loop wraps the leaf depth - 1 times and the return adds the outer table. With arrays set,
  // odd steps wrap in an array: depth 3 gives {n: {n: [leaf]}}.
  for (int i = 1; i < depth; ++i) {
    v = arrays && i % 2 ? FieldValue(FieldArray{v}) : FieldValue(Table{{"n", v}});
  }
  return Table{{"n", v}};
}

TEST(AmqpTable, EveryKindRoundTrips) {
  // Equality also compares the variant's alternative, so an i16 that came back as an i32 would
  // fail even with the same number. The bytes entry passes its length because the text starts with
  // a NUL.
  Table in{
      {"void", FieldValue()},
      {"bool", true},
      {"i8", std::int8_t{-8}},
      {"u8", std::uint8_t{8}},
      {"i16", std::int16_t{-16}},
      {"u16", std::uint16_t{16}},
      {"i32", std::int32_t{-32}},
      {"u32", std::uint32_t{32}},
      {"i64", std::int64_t{-64}},
      {"f32", 1.5f},
      {"f64", -2.25},
      {"dec", Decimal{2, 12345}},
      {"text", "traceparent 00-ab"},
      {"bytes", Bytes{std::string("\0\x01\xff", 3)}},
      {"time", Timestamp{1700000000}},
      {"table", Table{{"inner", std::int32_t{1}}, {"", "empty key"}}},
      {"array", FieldArray{std::int32_t{1}, "two", Table{{"three", 3.0}}}},
      {"empty table", Table{}},
      {"empty array", FieldArray{}},
  };
  PoolGuard pool;
  auto wire = internal::EncodeTable(in, &pool.pool);
  ASSERT_TRUE(wire.has_value()) << wire.error().Text();
  auto out = internal::DecodeTable(*wire);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, in);
}

TEST(AmqpTable, NestingIsLimitedBothWays) {
  struct Case {
    const char* name;
    int depth;
    bool arrays;
    bool ok;
  };
  const Case cases[] = {
      {"tables at the limit", kMaxTableDepth, false, true},
      {"tables past the limit", kMaxTableDepth + 1, false, false},
      {"arrays and tables at the limit", kMaxTableDepth, true, true},
      {"arrays and tables past the limit", kMaxTableDepth + 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table t = Nested(c.depth, c.arrays);
    PoolGuard pool;
    auto wire = internal::EncodeTable(t, &pool.pool);
    EXPECT_EQ(wire.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(wire.error().Text(), "amqp: field table nested deeper than 32 levels");
      // Build the too-deep structure from a table one level shallower, then
      // wrap it once by hand, to check the decoder's limit too.
      auto shallower = internal::EncodeTable(Nested(c.depth - 1, c.arrays), &pool.pool);
      ASSERT_TRUE(shallower.has_value());
      // The entry stays on the stack and the table only points to it, so both must live until
      // DecodeTable returns. Wrapping a 32-level table once gives 33 levels.
      amqp_table_entry_t entry{amqp_cstring_bytes("n"), {}};
      entry.value.kind = AMQP_FIELD_KIND_TABLE;
      entry.value.value.table = *shallower;
      amqp_table_t deeper{1, &entry};
      auto decoded = internal::DecodeTable(deeper);
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().Text(), "amqp: field table nested deeper than 32 levels");
    } else {
      auto back = internal::DecodeTable(*wire);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, t);
    }
  }
}

TEST(AmqpTable, PropertiesKeepOnlyWhatIsSet) {
  PoolGuard pool;
  // Left uninitialised on purpose of the check below: _flags can be 0 only if EncodeProperties
  // writes it.
  amqp_basic_properties_t props;
  ASSERT_FALSE(internal::EncodeProperties(Properties{}, &pool.pool, &props));
  EXPECT_EQ(props._flags, 0u);  // an empty publishing sends no property at all

  Properties full;
  full.headers = Table{{"k", "v"}};
  full.content_type = "text/plain";
  full.delivery_mode = 2;
  full.priority = 5;
  full.correlation_id = "c";
  full.timestamp = Timestamp{42};
  full.app_id = "r7";
  // The same props are encoded into again, so fields of the earlier call must not show through.
  ASSERT_FALSE(internal::EncodeProperties(full, &pool.pool, &props));
  auto back = internal::DecodeProperties(props);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full);
}

}  // namespace
}  // namespace platform::amqp
