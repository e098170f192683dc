// The entry decoders (ISA-L and zlib give the same bytes and the same
// failures) and the prefetching walk (bytes and failures in order; early
// close and cancellation end it without a hang).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "platform/xlsx/internal/inflate.h"
#include "platform/xlsx/internal/prefetch.h"
#include "platform/xlsx/internal/zip_archive.h"
#include "platform/xlsx/testing/zip_builder.h"
#include "platform/xlsx/workbook.h"

namespace platform::xlsx::internal {
namespace {

using ::testing::HasSubstr;

const Context kCtx = Background();
constexpr ZipBudget kBudget{.max_entries = 100, .max_total_bytes = 1ull << 32, .max_ratio = 1000,
                            .ratio_min_bytes = 1u << 20};

// Markup-like text with some noise, so that deflate uses every block kind.
std::string SampleText(std::size_t size) {
  std::mt19937 rng(7);
  std::string out;
  out.reserve(size + 64);
  for (int row = 1; out.size() < size; ++row) {
    out += "<row r=\"" + std::to_string(row) + "\"><c><v>" + std::to_string(rng() % 100000) + "</v></c>";
    for (int i = 0; i < 3; ++i) out += static_cast<char>('a' + rng() % 26);
    out += "</row>";
  }
  out.resize(size);
  return out;
}

std::vector<InflateEngine> Engines() {
  std::vector<InflateEngine> engines{InflateEngine::kZlib};
  if (IsalAvailable()) engines.push_back(InflateEngine::kIsal);
  return engines;
}

// The whole entry name as read in pieces of step bytes, or the failure.
Result<std::string> ReadEntry(std::string_view zip_bytes, std::string_view name, InflateEngine engine,
                              std::size_t step, std::size_t prefetch_block = 0) {
  TRY_ASSIGN(auto zip, ZipArchive::Open(zip_bytes, kBudget, engine), "open");
  auto index = zip->Find(name);
  if (!index) return Fail(Error::New("no entry"));
  TRY_ASSIGN(auto in, zip->OpenEntry(*index, 1ull << 32), "entry");
  if (prefetch_block != 0) in->StartPrefetch(prefetch_block, 3);
  std::string out, buf(step, '\0');
  for (;;) {
    TRY_ASSIGN(std::size_t n, in->Read(kCtx, buf), "read");
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

// The central directory record of entry name: its offset in bytes.
std::size_t DirectoryRecord(const std::string& bytes, std::string_view name) {
  for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 1)) {
    if (bytes.compare(at + 46, name.size(), name) == 0) return at;
  }
  ADD_FAILURE() << "no directory record for " << name;
  return 0;
}

void Put32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint32_t Get32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

TEST(ZipInflate, EnginesGiveTheSameBytesInEveryStepAndMode) {
  const std::string big = SampleText(3'000'000);
  const std::string small = "<row><c><v>1</v></c></row>";
  const std::string deflated = testing::BuildZip({{"big.xml", big}, {"small.xml", small}, {"empty.xml", ""}});
  const std::string stored = testing::BuildZip({{"big.xml", big}, {"small.xml", small}, {"empty.xml", ""}}, true);
  for (const std::string* archive : {&deflated, &stored}) {
    for (InflateEngine engine : Engines()) {
      for (std::size_t step : {std::size_t{1} << 20, std::size_t{4093}}) {
        for (std::size_t prefetch : {std::size_t{0}, std::size_t{100'003}}) {
          SCOPED_TRACE(::testing::Message() << "stored=" << (archive == &stored) << " engine="
                                            << static_cast<int>(engine) << " step=" << step
                                            << " prefetch=" << prefetch);
          auto got = ReadEntry(*archive, "big.xml", engine, step, prefetch);
          ASSERT_TRUE(got.has_value()) << got.error().Text();
          EXPECT_TRUE(*got == big);
          EXPECT_EQ(ReadEntry(*archive, "small.xml", engine, step, prefetch).value(), small);
          EXPECT_EQ(ReadEntry(*archive, "empty.xml", engine, step, prefetch).value(), "");
        }
      }
    }
  }
}

TEST(ZipInflate, DamagedEntriesFailTheSameWithEitherEngine) {
  const std::string text = SampleText(600'000);
  const std::string good = testing::BuildZip({{"a.xml", text}});
  const std::size_t record = DirectoryRecord(good, "a.xml");
  const std::uint32_t compressed = Get32(good, record + 20);
  const std::size_t header = good.find("PK\x03\x04");
  const std::size_t data = header + 30 + static_cast<unsigned char>(good[header + 26]) +
                           static_cast<unsigned char>(good[header + 28]) +
                           256 * static_cast<unsigned char>(good[header + 29]);

  std::string bad_crc = good;
  Put32(bad_crc, record + 16, Get32(good, record + 16) ^ 1);
  std::string short_size = good;
  Put32(short_size, record + 24, static_cast<std::uint32_t>(text.size() - 1));
  std::string long_size = good;
  Put32(long_size, record + 24, static_cast<std::uint32_t>(text.size() + 1));
  std::string truncated = good;  // the directory says half the compressed bytes
  Put32(truncated, record + 20, compressed / 2);
  std::string reserved_block = good;  // the first block's type set to 3, reserved
  reserved_block[data] = static_cast<char>(reserved_block[data] | 0x06);
  std::string lost_header = good;
  lost_header[good.find("PK\x03\x04")] = 'X';

  struct Case {
    std::string name;
    const std::string* bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"CRC mismatch", &bad_crc, "zip entry a.xml is damaged: its CRC-32 does not match"},
      {"more than declared", &short_size, "zip entry a.xml is damaged: it inflates to 600000 bytes, not the 599999"},
      {"less than declared", &long_size, "zip entry a.xml is damaged: it inflates to 600000 bytes, not the 600001"},
      {"cut short", &truncated,
       "zip entry a.xml is damaged: the compressed data ends before the deflate stream does"},
      {"invalid stream", &reserved_block, "zip entry a.xml is damaged: the deflate stream is invalid"},
      {"no local header", &lost_header, "zip entry a.xml is damaged: its data is not where"},
  };
  for (const auto& c : cases) {
    for (std::size_t prefetch : {std::size_t{0}, std::size_t{65536}}) {
      std::vector<std::string> texts;
      for (InflateEngine engine : Engines()) {
        auto got = ReadEntry(*c.bytes, "a.xml", engine, 8192, prefetch);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_THAT(got.error().Text(), HasSubstr(c.want)) << c.name;
        texts.push_back(got.error().Text());
      }
      for (const auto& t : texts) EXPECT_EQ(t, texts.front()) << c.name;
    }
  }
}

// The budget is counted on the inflate thread too: a bomb stops there and
// its failure reaches the reader after the bytes before it.
TEST(ZipInflate, PrefetchKeepsTheBudget) {
  const std::string bomb(40u << 20, 'a');
  const std::string zip_bytes = testing::BuildZip({{"bomb.xml", bomb}});
  for (InflateEngine engine : Engines()) {
    auto zip = ZipArchive::Open(zip_bytes, {.max_entries = 10, .max_total_bytes = 1ull << 32, .max_ratio = 100,
                                            .ratio_min_bytes = 1u << 20}, engine);
    ASSERT_TRUE(zip.has_value());
    auto in = (*zip)->OpenEntry(0, 1ull << 32);
    ASSERT_TRUE(in.has_value());
    (*in)->StartPrefetch(256 * 1024, 4);
    std::string buf(100'000, '\0');
    std::uint64_t total = 0;
    Result<std::size_t> n;
    while ((n = (*in)->Read(kCtx, buf)) && *n > 0) total += *n;
    ASSERT_FALSE(n.has_value());
    EXPECT_THAT(n.error().Text(), HasSubstr("inflates more than 100 times"));
    EXPECT_GT(total, 1u << 20);  // every good block came first
  }
}

// A producer the test steers: n blocks of one byte value each, then a
// failure or the end; it can be held before a given call.
struct Steered {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int hold_at = -1;  // the call that waits for release
  bool released = false;
  int good_calls = 5;
  bool fail = true;

  Result<std::size_t> Produce(std::span<char> out) {
    std::unique_lock lock(mu);
    const int call = calls++;
    if (call == hold_at) cv.wait(lock, [&] { return released; });
    if (call < good_calls) {
      std::fill(out.begin(), out.end(), static_cast<char>('a' + call));
      return out.size();
    }
    if (fail) return Fail(Error::New("broken at the end"));
    return std::size_t{0};
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(BlockPrefetcher, BytesThenTheFailureInOrder) {
  Steered p;
  BlockPrefetcher prefetch([&p](std::span<char> out) { return p.Produce(out); }, 1000, 2);
  std::string got, buf(333, '\0');
  Result<std::size_t> n;
  while ((n = prefetch.Read(kCtx, buf)) && *n > 0) got.append(buf.data(), *n);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "broken at the end");
  ASSERT_EQ(got.size(), 5000u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got.substr(i * 1000, 1000), std::string(1000, static_cast<char>('a' + i)));
  EXPECT_FALSE(prefetch.Read(kCtx, buf).has_value());  // and it stays failed
}

TEST(BlockPrefetcher, ProcessExitsWithoutTheInflateThread) {
  // A walk starts the process-wide inflate thread. A child made by fork has
  // no such thread; its exit (running the static destructors) must not
  // wait for it.
  Steered p;
  BlockPrefetcher prefetch([&p](std::span<char> out) { return p.Produce(out); }, 1000, 2);
  std::string buf(1000, '\0');
  ASSERT_EQ(prefetch.Read(kCtx, buf).value(), 1000u);
  EXPECT_EXIT(std::exit(3), ::testing::ExitedWithCode(3), "");
}

TEST(BlockPrefetcher, CancelledReaderAndEarlyCloseEndPromptly) {
  // The reader waits on a block the producer holds: its context ends the
  // wait; closing then waits only for the block in hand.
  Steered p;
  p.hold_at = 2;
  p.good_calls = 1 << 30;
  auto prefetch = std::make_unique<BlockPrefetcher>([&p](std::span<char> out) { return p.Produce(out); }, 4096, 2);
  std::string buf(4096, '\0');
  auto [ctx, cancel] = WithCancel(Background());
  ASSERT_EQ(prefetch->Read(ctx, buf).value(), 4096u);
  ASSERT_EQ(prefetch->Read(ctx, buf).value(), 4096u);
  std::thread canceller([cancel = cancel] { cancel(); });
  auto waited = prefetch->Read(ctx, buf);  // block 3 is held
  canceller.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(Is(waited.error(), ErrCanceled));
  std::thread releaser([&p] { p.Release(); });
  prefetch.reset();  // waits for the held block, then nothing of it is left
  releaser.join();

  // Closing a walk that is far from its end, with blocks queued: the
  // inflate thread drops them and goes on serving others.
  Steered endless;
  endless.good_calls = 1 << 30;
  auto first = std::make_unique<BlockPrefetcher>([&](std::span<char> out) { return endless.Produce(out); }, 1 << 16, 4);
  ASSERT_EQ(first->Read(kCtx, buf).value(), 4096u);
  first.reset();
  Steered other;
  other.fail = false;
  BlockPrefetcher second([&](std::span<char> out) { return other.Produce(out); }, 1 << 16, 4);
  std::size_t total = 0;
  Result<std::size_t> n;
  while ((n = second.Read(kCtx, buf)) && *n > 0) total += *n;
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(total, 5u << 16);
}

// Workbooks walked from several threads at once, each closed early or read
// to the end, over the shared inflate thread (run under TSan too).
TEST(BlockPrefetcher, ConcurrentWalksOverTheSharedThread) {
  std::string data;
  for (int i = 1; i <= 60000; ++i) {
    data += "<row r=\"" + std::to_string(i) + "\"><c><v>" + std::to_string(i) + "</v></c><c t=\"inlineStr\"><is><t>x" +
            std::to_string(i * 7) + "</t></is></c></row>";
  }
  const std::string bytes = testing::BuildMinimal({.sheet_data = data});
  auto walk = [&bytes](int stop_after) -> Result<int> {
    TRY_ASSIGN(auto book, Workbook::Open(kCtx, bytes), "open");
    TRY_ASSIGN(auto rows, book->OpenRows(kCtx, "Sheet1"), "rows");
    int count = 0;
    for (;;) {
      TRY_ASSIGN(bool more, rows->Next(kCtx), "next");
      if (!more || count == stop_after) return count;
      ++count;
      const auto cells = rows->cells();
      if (cells.size() != 2 || cells[0].value != std::to_string(count) ||
          cells[1].value != "x" + std::to_string(count * 7)) {
        return Fail(Errorf("row {} is wrong", count));
      }
    }
  };
  std::vector<std::thread> threads;
  std::vector<Result<int>> results(4, 0);
  const int stops[] = {-1, 10, 30000, -1};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) results[t] = walk(stops[t]);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    ASSERT_TRUE(results[t].has_value()) << results[t].error().Text();
    EXPECT_EQ(*results[t], stops[t] < 0 ? 60000 : stops[t]);
  }
}

}  // namespace
}  // namespace platform::xlsx::internal
