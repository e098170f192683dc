/*
 * Checks the exact bytes of a small body, the escaping of names, the return of a sink's error and
 * the form of random boundaries.
 */
#include "platform/http/multipart_writer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace platform::http {
namespace {

TEST(MultipartWriter, WritesFilePartFieldAndFinalBoundary) {
  std::string out;
  MultipartWriter mw(
      [&](std::string_view b) {
        out += b;
        return Error();
      },
      "B");
  ASSERT_FALSE(mw.CreateFormFile("file", "a.csv"));
  // This piece ends in a line break of its own, which must reach the output unchanged, with no
  // delimiter between it and the next piece.
  ASSERT_FALSE(mw.Write("x,y\r\n"));
  ASSERT_FALSE(mw.Write("1,2"));
  ASSERT_FALSE(mw.WriteField("time_to_live_nanoseconds", "60"));
  ASSERT_FALSE(mw.Close());
  EXPECT_EQ(out,
            "--B\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"a.csv\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n"
            "x,y\r\n1,2"
            "\r\n--B\r\n"
            "Content-Disposition: form-data; name=\"time_to_live_nanoseconds\"\r\n"
            "\r\n"
            "60"
            "\r\n--B--\r\n");
  EXPECT_EQ(mw.FormDataContentType(), "multipart/form-data; boundary=B");
}

TEST(MultipartWriter, EscapesNames) {
  struct Case {
    std::string_view in, want;
  } cases[] = {{"plain name.txt", "plain name.txt"},
               {R"(a"b.txt)", R"(a\"b.txt)"},
               {R"(dir\file.txt)", R"(dir\\file.txt)"},
               {"x\r\nContent-Type: text/html", "x%0D%0AContent-Type: text/html"},
               {"отчёт.xlsx", "отчёт.xlsx"}};
  for (const auto& c : cases) {
    // Names the input in a failure message, since the cases share one expectation.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeFormName(c.in), c.want);
  }
}

TEST(MultipartWriter, SinkErrorIsReturnedAndBoundariesAreRandom) {
  const Error broken = Error::New("broken");
  MultipartWriter mw([&](std::string_view) { return broken; });
  // The sink fails on its first call, so the error must come back from opening the part.
  EXPECT_TRUE(mw.CreateFormFile("file", "f").SameAs(broken));
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string b = MultipartWriter::RandomBoundary();
    EXPECT_EQ(b.size(), 60u);
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(b);
  }
  // With 30 random bytes in each boundary, a repeat among eight is practically impossible.
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace platform::http
