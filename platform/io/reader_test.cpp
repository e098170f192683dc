/*
 * Drives the in-memory reader and ReadAll through piecewise reads, limits, failures and declared
 * lengths. CountingReader hands out its data, then the end or a chosen error, and counts the reads
 * that pass its context check; that count shows whether ReadAll had room for the body in one
 * buffer. One pass uses a reader up, so each table case builds its own.
 */
#include "platform/io/reader.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::io {
namespace {

// Counts the reads, fails on demand; stands in for a network body.
class CountingReader final : public Reader {
 public:
  explicit CountingReader(std::string data, Error fail_at_end = {})
      : data_(std::move(data)), fail_(fail_at_end) {}
  Result<std::size_t> Read(const Context& ctx, std::span<char> out) override {
    if (ctx.Done()) return Fail(ctx.Err());
    ++reads;
    // Fails only once the data is used up, so the consumer already holds some bytes when the error
    // comes. An empty fail_ means a normal end, reported as 0.
    if (at_ == data_.size() && fail_) return Fail(fail_);
    const std::size_t n = std::min(out.size(), data_.size() - at_);
    data_.copy(out.data(), n, at_);
    at_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string data_;
  std::size_t at_ = 0;
  Error fail_;
};

TEST(StringReader, ReadsInPiecesThenZeroForever) {
  StringReader r("abcde", 2);
  char buf[8];
  std::string got;
  // The pieces are "ab", "cd" and "e".
  for (int i = 0; i < 3; ++i) got.append(buf, *r.Read(Background(), buf));
  EXPECT_EQ(got, "abcde");
  EXPECT_EQ(*r.Read(Background(), buf), 0u);
  EXPECT_EQ(*r.Read(Background(), buf), 0u);
}

TEST(ReadAll, LimitsAndErrors) {
  // Larger than the 64 KiB step by which ReadAll first grows, so a read without a hint has to
  // regrow its buffer with data in it.
  const std::string big(200 * 1024, 'x');
  struct Case {
    const char* name;
    std::string data;
    std::size_t limit;
    bool ok;
  } const cases[] = {
      {"empty", "", 0, true},
      {"exactly the limit", big, big.size(), true},
      {"one byte over", big, big.size() - 1, false},
      {"no limit", big, SIZE_MAX, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingReader r(c.data);
    auto got = ReadAll(Background(), r, c.limit);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.data);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), ErrTooLarge));
    }
  }
  const Error broken = Error::New("connection reset");
  CountingReader failing("abc", broken);
  // The three bytes read before the failure are dropped; only the error comes back.
  auto got = ReadAll(Background(), failing);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), broken));

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  CountingReader stopped("abc");
  EXPECT_TRUE(Is(ReadAll(ctx, stopped).error(), ErrCanceled));
}

// A declared length sizes the buffer exactly (no slack past it) but is not
// trusted with memory before the data arrives: a large claim with a small
// body reserves no more than the cap.
TEST(ReadAll, DeclaredLengthSizesTheBufferWithinACap) {
  struct Case {
    const char* name;
    std::size_t sent;
    std::int64_t declared;
    int reads;                  // -1: not checked
    std::size_t max_capacity;
  } const cases[] = {
      {"small: one buffer, one read, one to find the end", 100 * 1024, 100 * 1024, 2, 100 * 1024 + 1},
      {"several MiB: one buffer of the length exactly", 9 * 1024 * 1024 + 3, 9 * 1024 * 1024 + 3, -1,
       9 * 1024 * 1024 + 4},
      {"four gigabytes claimed, three bytes sent", 3, std::int64_t{4} << 30, 2, (std::size_t{256} << 20) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data(c.sent, 'y');
    CountingReader r(data);
    auto got = ReadAll(Background(), r, SIZE_MAX, c.declared);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, data);
    // With 102400 declared, 102401 bytes are reserved: the first read takes the whole body, the
    // second has one byte of room and finds the end.
    if (c.reads >= 0) EXPECT_EQ(r.reads, c.reads);
    // For the 4 GiB claim the reservation stops at 256 MiB, and three bytes never make it grow.
    EXPECT_LE(got->capacity(), c.max_capacity);
  }
}

}  // namespace
}  // namespace platform::io
