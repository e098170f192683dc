/*
 * Runs both ends of a bounded in-memory pipe against each other: byte order and the end of the
 * data, which error each side sees after a close, and waits cut short by a close or a deadline.
 * Where both ends must run at once, the writer works on another thread through a raw pointer, so
 * it has to be joined before the pipe leaves scope. The other tests write only what fits or set a
 * deadline, as a full pipe would block them.
 */
#include "platform/io/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/sync/task_group.h"

namespace platform::io {
namespace {

using namespace std::chrono_literals;

// Each byte depends only on its index, so a shorter pattern is a prefix of a longer one. The i /
// 251 term breaks the plain period of 26: index 251 gives (1757 + 1) % 26 = 16, 'q', where i * 7
// alone gives 'p'.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(Pipe, CarriesMoreThanItsCapacityInOrderThenEnds) {
  auto [reader, writer] = NewPipe(1000);
  const std::string data = Pattern(1 << 20);
  TaskGroup group(Background());
  ASSERT_FALSE(group.Go([&, w = writer.get()](const Context& ctx) {
    // Pieces of odd sizes, so that writes wrap around the ring.
    for (std::size_t at = 0; at < data.size(); at += 777) {
      // substr clamps the last piece: after 1349 pieces of 777 bytes, 403 remain.
      if (Error err = w->Write(ctx, std::string_view(data).substr(at, 777))) return err;
    }
    // Without this close the reading loop would never see 0.
    return w->Close();
  }));
  std::string got;
  char buf[333];
  while (true) {
    auto n = reader->Read(Background(), buf);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    EXPECT_LE(*n, sizeof buf);
    got.append(buf, *n);
  }
  // Waits only after draining: 1 MiB does not fit into 1000 bytes, so waiting first would
  // deadlock.
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(got, data);
  auto again = reader->Read(Background(), buf);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(Pipe, WriterErrorReachesTheReaderAndTheFirstCloseWins) {
  auto [reader, writer] = NewPipe(64);
  const Error first = Error::New("first");
  ASSERT_FALSE(writer->Write(Background(), "abc"));
  writer->CloseWithError(first);
  writer->CloseWithError(Error::New("second"));
  EXPECT_FALSE(writer->Close());
  char buf[8];
  auto n = reader->Read(Background(), buf);
  // The error arrives although "abc" was never read.
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().SameAs(first));
  EXPECT_TRUE(Is(writer->Write(Background(), "x"), ErrClosedPipe));
}

TEST(Pipe, ClosingTheReaderReleasesABlockedWriter) {
  for (bool with_error : {false, true}) {
    SCOPED_TRACE(with_error ? "with an error" : "plain close");
    auto [reader, writer] = NewPipe(16);
    const Error cause = Error::New("request over");
    Error write_err;
    std::thread t([&, w = writer.get()] { write_err = w->Write(Background(), Pattern(100)); });
    // The writer fills the buffer, then waits for room that never comes.
    char buf[4];
    // Returns once the writer has begun. At most 16 + 4 of its 100 bytes can have gone through, so
    // the close meets an unfinished write.
    ASSERT_TRUE(reader->Read(Background(), buf));
    if (with_error) {
      reader->CloseWithError(cause);
    } else {
      EXPECT_FALSE(reader->Close());
    }
    // write_err may be read only after the join.
    t.join();
    EXPECT_TRUE(write_err.SameAs(with_error ? cause : ErrClosedPipe)) << write_err.Text();
    EXPECT_TRUE(Is(reader->Read(Background(), buf).error(), ErrClosedPipe));
  }
}

TEST(Pipe, HoldsNoMoreThanItsCapacityAndWaitsEndWithTheContext) {
  auto [reader, writer] = NewPipe(10);
  {
    // Nothing reads: 10 bytes fit, the write then waits until its deadline.
    auto [ctx, cancel] = WithTimeout(Background(), 50ms);
    Error err = writer->Write(ctx, Pattern(25));
    cancel();
    EXPECT_EQ(err.Text(), "context deadline exceeded");
  }
  char buf[64];
  auto n = reader->Read(Background(), buf);
  ASSERT_TRUE(n);
  // The bytes accepted before the deadline stay readable.
  EXPECT_EQ(std::string(buf, *n), Pattern(10));
  {
    // Nothing is written: the read waits until its deadline.
    auto [ctx, cancel] = WithTimeout(Background(), 20ms);
    auto r = reader->Read(ctx, buf);
    cancel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  }
}

TEST(Pipe, DestroyingAnEndClosesIt) {
  auto pipe = NewPipe(8);
  pipe.writer.reset();
  char buf[4];
  auto n = pipe.reader->Read(Background(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  auto other = NewPipe(8);
  other.reader.reset();
  EXPECT_TRUE(Is(other.writer->Write(Background(), "x"), ErrClosedPipe));
}

}  // namespace
}  // namespace platform::io
