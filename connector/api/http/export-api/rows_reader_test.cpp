#include "connector/api/http/export-api/rows_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

namespace export_api {
namespace {

using namespace std::chrono_literals;

// A body served a few bytes at a time, counting what was read. Like a
// request body it fails once the read's context has ended; when `hold` is
// set it blocks, once the data is used up, until then, as a client that
// stops sending does.
class SlowBody final : public platform::io::Reader {
 public:
  SlowBody(std::string data, bool hold) : data_(std::move(data)), hold_(hold) {}

  platform::Result<std::size_t> Read(const platform::Context& ctx, std::span<char> out) override {
    if (ctx.Done()) return platform::Fail(ctx.Err());
    if (pos_ == data_.size()) {
      if (!hold_) return std::size_t{0};
      ctx.Wait();
      return platform::Fail(ctx.Err());
    }
    const std::size_t n = std::min({out.size(), data_.size() - pos_, std::size_t{16}});
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    read_ = pos_;
    return n;
  }
  std::size_t read() const { return read_; }

 private:
  const std::string data_;
  const bool hold_;
  std::size_t pos_ = 0;
  std::atomic<std::size_t> read_{0};
};

std::string Rows(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "[\"row\", " + std::to_string(i) + "]\n";
  return out;
}

TEST(RowsReader, DeliversRowsInOrderThenCloses) {
  auto [ctx, stop] = platform::WithCancel(platform::Background());
  SlowBody body(R"(["a", 1, true] [null,{"b":2,"a":[1]}]["c"])", false);
  platform::json::StreamReader decoder(body);
  RowsReader reader = getRowsChan(ctx, stop, decoder);

  std::vector<plugin_use_case::Row> got;
  while (true) {
    auto row = reader.Rows().Receive(platform::Background());
    ASSERT_TRUE(row.has_value());
    if (!*row) break;
    got.push_back(std::move(**row));
  }
  EXPECT_FALSE(reader.Finish());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0][0].as_string(), "a");
  EXPECT_EQ(got[0][1].kind(), platform::json::Kind::kDouble);  // every number is a float
  EXPECT_EQ(got[0][1].as_double(), 1.0);
  EXPECT_TRUE(got[1][0].is_null());
  EXPECT_EQ(got[1][1].as_object()[0].first, "a");
  EXPECT_EQ(got[2].size(), 1u);
}

TEST(RowsReader, AMalformedRowEndsTheRowsWithTheDecodeError) {
  auto [ctx, stop] = platform::WithCancel(platform::Background());
  SlowBody body(R"(["a"] ["b"] 5 ["never"])", false);
  platform::json::StreamReader decoder(body);
  RowsReader reader = getRowsChan(ctx, stop, decoder);
  int rows = 0;
  while (true) {
    auto row = reader.Rows().Receive(platform::Background());
    ASSERT_TRUE(row.has_value());
    if (!*row) break;
    ++rows;
  }
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(reader.Finish().Text(),
            "plugin_api - getRowsChan Decode failed: json: cannot unmarshal number into Go value "
            "of type []interface {}");
}

TEST(RowsReader, FinishStopsWithoutDecodingTheRest) {
  const std::string data = Rows(1000);
  auto [ctx, stop] = platform::WithCancel(platform::Background());
  SlowBody body(data, false);
  platform::json::StreamReader decoder(body);
  RowsReader reader = getRowsChan(ctx, stop, decoder);

  auto first = reader.Rows().Receive(platform::Background());
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_FALSE(reader.Finish());
  // The queue holds ten rows and the task one more: the rest stays unread.
  EXPECT_LT(body.read(), data.size() / 10) << body.read() << " of " << data.size();
}

TEST(RowsReader, FinishEndsAReadThatWaitsForTheClient) {
  auto [ctx, stop] = platform::WithCancel(platform::Background());
  SlowBody body(R"(["a"] ["b", )", /*hold=*/true);
  platform::json::StreamReader decoder(body);
  RowsReader reader = getRowsChan(ctx, stop, decoder);
  auto first = reader.Rows().Receive(platform::Background());
  ASSERT_TRUE(first.has_value() && first->has_value());

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(reader.Finish());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The queue is closed: the exporter sees the end of the rows.
  EXPECT_FALSE(reader.Rows().Receive(platform::Background()).value().has_value());
}

TEST(RowsReader, AnEndedRequestIsAnErrorNotTheEndOfTheRows) {
  auto [request_ctx, end_request] = platform::WithCancel(platform::Background());
  auto [ctx, stop] = platform::WithCancel(request_ctx);
  SlowBody body(Rows(50), false);
  platform::json::StreamReader decoder(body);
  RowsReader reader = getRowsChan(ctx, stop, decoder);
  end_request();
  // The task fails on its next read or on the full queue and closes the queue.
  while (reader.Rows().Receive(platform::Background()).value().has_value()) {
  }
  EXPECT_TRUE(platform::Is(reader.Finish(), platform::ErrCanceled));
}

}  // namespace
}  // namespace export_api
