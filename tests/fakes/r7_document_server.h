#pragma once

// R7DocumentServer: a fake R7-Office document server for tests and trials.
// A real HTTP server on loopback that answers the four REST calls the
// connector makes, from a folder of files:
//
//   POST {base}/api/2.0/authentication            {"userName","password"} -> 201 token
//   GET  {base}/api/2.0/files/{folder id}          listing (Authorization: token)
//   GET  {base}/api/2.0/files/file/{id}/presigneduri  download link (Authorization: token)
//   GET  {link}                                     the file, with Content-Disposition
//
// Sub-folders are folders and regular files are files (names starting with
// "." are left out). Ids are derived from the path relative to the root, so
// they stay the same across restarts; the root is the folder "@common".
// Every request is recorded for assertions, and faults can be switched on
// while the server runs.
//
//   R7DocumentServer r7({.root = dir, .login = "ivan", .password = "pw"});
//   auto port = r7.Start();
//   ... connector calls r7.base_url() ...
//   r7.SetFaults({.login = {.status = 200}});
//   EXPECT_EQ(r7.Requests(R7Call::kList)[0].Query("startIndex"), "20");
//
// Safe for concurrent use.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/http/headers.h"

namespace fakes {

enum class R7Call {
  kLogin,     // POST .../api/2.0/authentication
  kList,      // GET .../api/2.0/files/{folder id}
  kLink,      // GET .../api/2.0/files/file/{id}/presigneduri
  kDownload,  // GET .../filehandler.ashx?... (the download link)
  kOther,     // anything else; answered 404
};

// A fault of one call.
struct R7CallFault {
  // Answer with this status instead of the call's own; 0 keeps it. A 2xx
  // status keeps the call's normal body, any other gets an error body.
  int status = 0;
  // Never answer: the request waits until the client goes away or the
  // server stops.
  bool hang = false;
};

struct R7Faults {
  R7CallFault login, list, link, download;
  // The login answers 201 with a `response` object that has no token.
  bool login_without_token = false;
  // The login, listing and link answers are cut off in the middle of the JSON.
  bool broken_json = false;
  // The login, listing and link answers keep their status but come as an
  // HTML page (text/html), as from a proxy or a login portal in the way.
  bool html_answers = false;
  // Every answer carries a header "X-Padding" of this many bytes; 0 for none.
  std::size_t padding_header_bytes = 0;
  // The download carries no Content-Disposition header.
  bool omit_content_disposition = false;
  // The download streams chunked, without a Content-Length.
  bool omit_content_length = false;
  // The download stops after this many bytes of its body, with the whole
  // length declared, and the connection closes: a transfer cut mid-way.
  // -1 sends the whole body.
  std::int64_t cut_download_after = -1;
  // The download stops after this many bytes of its body and waits, the
  // connection open, until the client goes away or the server stops: a
  // server stalled mid-way. -1 sends the whole body.
  std::int64_t stall_download_after = -1;
};

// A file made up as it is sent: `head`, then `repeat` written `count` times.
// Its bytes are never stored nor held whole, so a test can serve gigabytes.
struct R7GeneratedFile {
  std::string title;  // the name in the root folder, with its extension
  std::string head;
  std::string repeat;
  std::uint64_t count = 0;

  std::uint64_t Size() const { return head.size() + repeat.size() * count; }
};

struct R7RecordedRequest {
  R7Call call = R7Call::kOther;
  std::string method;
  std::string target;     // as sent: path and query, percent-encoding kept
  std::string path;       // decoded path
  std::string raw_query;  // as sent
  platform::http::Headers headers;
  std::string body;

  // The decoded value of the first query parameter `name`, or nullopt.
  std::optional<std::string> Query(std::string_view name) const;
};

struct R7DocumentServerOptions {
  // The folder served as "@common".
  std::filesystem::path root;
  std::string login = "user@example.com";
  std::string password = "secret";
  // A path every call is mounted under, such as "/office"; "" for none.
  std::string base_path;
  // "host:port"; port 0 takes a free one.
  std::string address = "127.0.0.1:0";
};

class R7DocumentServer {
 public:
  explicit R7DocumentServer(R7DocumentServerOptions options);
  // Stops the server if it runs.
  ~R7DocumentServer();
  R7DocumentServer(const R7DocumentServer&) = delete;
  R7DocumentServer& operator=(const R7DocumentServer&) = delete;

  // Listens and serves on a thread of its own. Returns the bound port.
  [[nodiscard]] platform::Result<std::uint16_t> Start();
  // Ends waiting (hung) requests, then shuts the server down. Idempotent.
  void Stop();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" and the base path: the address to give the connector.
  std::string base_url() const;

  // Adds a generated file to the root folder ("@common"), listed and served
  // like a stored one; its id is IdOf(file.title). A stored file of the
  // same name is hidden by it.
  void AddGeneratedFile(R7GeneratedFile file);

  // Replaces the faults; R7Faults{} switches them all off.
  void SetFaults(R7Faults faults);
  // Every request received so far, in order of arrival; or those of one call.
  std::vector<R7RecordedRequest> Requests() const;
  std::vector<R7RecordedRequest> Requests(R7Call call) const;
  void ClearRequests();
  // Bytes of download bodies handed to the connection so far, all downloads
  // together: how far a streaming client has let a download run.
  std::uint64_t DownloadedBytes() const;
  // The tokens issued by successful logins, in order.
  std::vector<std::string> Tokens() const;

  // The id of the file or folder at `relative_path` under the root ("/"
  // separated; "" is the root).
  static std::uint64_t IdOf(std::string_view relative_path);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fakes
