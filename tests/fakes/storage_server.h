#pragma once

// StorageServer: a fake of the platform's file storage module for tests. A
// real HTTP server on loopback that answers every call of the storage
// client:
//
//   GET    /api/health-check
//   GET    /api/module/v1/storage-meta/{path}          the file's metadata
//   PUT    /api/module/v1/persistent-storage           multipart upload (part "file")
//   PUT    /api/module/v1/storage                      the same, temporary, with the
//                                                      field "time_to_live_nanoseconds"
//   POST   /api/module/v1/storage/make-permanent/{path}
//   POST   /api/module/v1/storage/make-temporary/{path}  {"TimeToLiveNanoseconds": n}
//   POST   /api/module/v1/storage/move-to-static/{path}  {"relative_static_path", ...}
//   POST   /api/module/v1/storage/save-to-bucket/{path}
//   POST   /api/module/v1/storage/unpack/{path}
//   DELETE /api/module/v1/storage/{path}
//   GET    /api/module/v1/storage/{path}?zip=..        the file's bytes
//   GET    /api/module/v1/static/{path}?zip=..         a static file's bytes
//
// Uploads are parsed as they arrive and written to files under a folder of
// the caller's; each gets the relative path "files/<n>". Every request is
// recorded (method, target, headers, body size, and the body itself when it
// is small), and the server can be told to answer every call with a given
// status.
//
//   StorageServer storage({.root = tmp});
//   auto port = storage.Start();
//   ... client calls storage.base_url() ...
//   storage.SetStatus(500);
//
// Safe for concurrent use.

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

struct StorageRecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query, percent-encoding kept
  std::string path;    // decoded path
  std::string raw_query;
  platform::http::Headers headers;
  std::uint64_t body_size = 0;
  // The body when it is at most 64 KiB (uploads are not kept here).
  std::string body;
};

// A file the server holds.
struct StoredFile {
  std::string relative_path;
  std::string original_name;  // the upload's file name, unescaped
  std::string bucket_name;
  bool is_temporary = false;
  bool is_static = false;
  std::int64_t time_to_live_nanoseconds = 0;
  std::uint64_t size = 0;
  std::uint64_t checksum = 0;  // StorageChecksum of the content
};

// FNV-1a (64 bits) of data, continued from seed.
std::uint64_t StorageChecksum(std::string_view data, std::uint64_t seed = 14695981039346656037ull);

struct StorageServerOptions {
  // Where uploaded and added files are written; must exist.
  std::filesystem::path root;
  // "host:port"; port 0 takes a free one.
  std::string address = "127.0.0.1:0";
};

class StorageServer {
 public:
  explicit StorageServer(StorageServerOptions options);
  // Stops the server if it runs.
  ~StorageServer();
  StorageServer(const StorageServer&) = delete;
  StorageServer& operator=(const StorageServer&) = delete;

  // Listens and serves on a thread of its own. Returns the bound port.
  [[nodiscard]] platform::Result<std::uint16_t> Start();
  // Shuts the server down. Idempotent.
  void Stop();

  // "http://127.0.0.1:<port>".
  std::string base_url() const;

  // Every call is answered with status and a short text body; 0 answers normally.
  void SetStatus(int status);
  // Adds a file with the given content at relative_path (any text).
  void AddFile(const std::string& relative_path, std::string_view content, bool is_static = false);
  // The file at relative_path, or none.
  std::optional<StoredFile> File(const std::string& relative_path) const;
  // Every request received so far, in order of arrival.
  std::vector<StorageRecordedRequest> Requests() const;
  void ClearRequests();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fakes
