/*
 * Uploads one multipart form to a StorageServer over loopback and compares the server's record of
 * each stored file with what was sent. The same form goes up three times in different piece sizes,
 * then once cut short to see it refused. The stored names count uploads, so the checks depend on
 * the order of the calls.
 */
#include "tests/fakes/storage_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "platform/http/client.h"
#include "platform/io/reader.h"

namespace fakes {
namespace {

// The fake's upload parser takes the body as it arrives: a delimiter split
// over reads, and content that looks like the start of a delimiter, must not
// change the stored bytes.
TEST(StorageServer, StoresMultipartUploadsReceivedInPieces) {
  // mkdtemp writes the final name over the X's, so this must be a writable array; the folder then
  // exists, as the server's root must.
  char tmpl[] = "/tmp/storage_server_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  StorageServer storage({.root = tmpl});
  ASSERT_TRUE(storage.Start());
  platform::http::Client client;

  // Each fragment is a prefix of the delimiter "\r\n--boundary"; the longest stops one letter
  // short, so a parser that has begun to match must give the held bytes back to the content.
  const std::string content = "a\r\n--b\r\n--bound\r\n--boundar\r\nz";
  const std::string body =
      "--boundary\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"x \\\"y\\\".bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      content +
      "\r\n--boundary\r\n"
      "Content-Disposition: form-data; name=\"time_to_live_nanoseconds\"\r\n\r\n"
      "42\r\n--boundary--\r\n";
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, body.size()}) {
    SCOPED_TRACE(piece);
    auto resp = client.R()
                    .SetContentType("multipart/form-data; boundary=boundary")
                    .SetBody(std::make_unique<platform::io::StringReader>(body, piece))
                    .Put(storage.base_url() + "/api/module/v1/storage");
    ASSERT_TRUE(resp) << resp.error().Text();
    ASSERT_EQ(resp->status_code, 200);
  }
  for (const char* rel : {"files/1", "files/2", "files/3"}) {
    auto f = storage.File(rel);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->original_name, "x \"y\".bin");
    EXPECT_EQ(f->size, content.size());
    EXPECT_EQ(f->checksum, StorageChecksum(content));
    EXPECT_TRUE(f->is_temporary);
    EXPECT_EQ(f->time_to_live_nanoseconds, 42);
  }
  // Taken before the cut upload below, which would otherwise be counted too. body_size covers the
  // whole form, delimiters and part headers included, not just the file.
  auto requests = storage.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body_size, body.size());

  // A form without its final boundary is refused.
  auto cut = client.R()
                 .SetContentType("multipart/form-data; boundary=boundary")
                 .SetBody(body.substr(0, body.size() - 6))
                 .Put(storage.base_url() + "/api/module/v1/persistent-storage");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status_code, 400);
  // The server writes under this folder, so it stops before the folder is removed.
  storage.Stop();
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace fakes
