#pragma once

// The client of the platform's file storage module: uploads into persistent
// or temporary storage, file metadata, temporary/permanent changes, moves to
// static storage or a bucket, archive unpacking, deletion and downloads.
//
//   auto storage = storage_client::NewClient(http, resolvers, "r7-office",
//                                            {storage_client::ClientWithLogger(logger)});
//   TRY_ASSIGN(auto meta, storage->GetFileInfo(ctx, "reports/q1.csv"), "...");
//
// The module is found through the resolver of "file-storage" (resolver.h):
// every operation is one Do, so a transport failure refreshes the module's
// URL and tries again, three attempts in all; an answer other than 200 is
// final. Operations other than HealthCheck and PutFileTmp send the headers
// "Module-Name" (the calling module) and "Authentication" (the caller's
// authentication info of the context in Base64, empty when none). A file
// path is put into the URL path percent-encoded, its slashes kept.
//
// Safe for concurrent use.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/io/reader.h"
#include "tools/logger.h"
#include "tools/remote/http_client_service.h"
#include "tools/remote/storage-client/records.h"
#include "tools/remote/storage-client/resolver.h"

namespace tools::remote::storage_client {

// GetFromStorage of a file the module does not have: "file not found".
// Recognised with platform::Is through any wrapping.
extern const platform::Error ErrFileNotFound;

// The name under which discovery knows the storage module.
inline constexpr std::string_view kStorageServiceName = "file-storage";

// A download: the body unread, and its declared length (-1 when the module
// declared none). The caller reads body and closes it.
struct Download {
  std::unique_ptr<platform::io::ReadCloser> Body;
  std::int64_t Length = -1;
};

class Interface {
 public:
  Interface() = default;
  virtual ~Interface() = default;
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // Every operation: the context bounds the call and carries the caller's
  // authentication info. A failure is wrapped with
  // "tools storage_client client <operation> Do failed" around the
  // resolver's error; under it lies "... <operation> <Method> failed: <cause>"
  // for a transport failure or "... <operation> response failed: status code
  // <status> - response <body>" for an answer other than 200.

  // DELETE api/module/v1/storage/<path>.
  [[nodiscard]] virtual platform::Error Delete(const platform::Context& ctx,
                                               std::string_view path) = 0;
  // GET api/module/v1/storage-meta/<path>.
  [[nodiscard]] virtual platform::Result<ResponseFileMeta> GetFileInfo(
      const platform::Context& ctx, std::string_view path) = 0;
  // GET api/module/v1/static/<path>?zip=<zip>; the body is handed out unread.
  [[nodiscard]] virtual platform::Result<Download> GetFromStatic(const platform::Context& ctx,
                                                                 std::string_view path,
                                                                 bool zip) = 0;
  // GET api/module/v1/storage/<path>?zip=<zip>; the body is handed out
  // unread. A 404 fails with ErrFileNotFound. The operation's word in its
  // messages is "Get".
  [[nodiscard]] virtual platform::Result<Download> GetFromStorage(const platform::Context& ctx,
                                                                  std::string_view path,
                                                                  bool zip) = 0;
  // GET api/health-check: healthy when any answer arrives, whatever its status.
  [[nodiscard]] virtual platform::Error HealthCheck(const platform::Context& ctx) = 0;
  // POST api/module/v1/storage/make-permanent/<path>.
  [[nodiscard]] virtual platform::Error MakePermanent(const platform::Context& ctx,
                                                      std::string_view path) = 0;
  // POST api/module/v1/storage/make-temporary/<path> with RequestMakeTemporary.
  [[nodiscard]] virtual platform::Error MakeTmp(const platform::Context& ctx,
                                                std::string_view path,
                                                std::int64_t time_to_live_nanoseconds) = 0;
  // POST api/module/v1/storage/move-to-static/<relative_static_path> with the
  // record as JSON (sent as text/plain, the sniffed type of a JSON text).
  [[nodiscard]] virtual platform::Result<ResponseFileMeta> MoveToStaticStorage(
      const platform::Context& ctx, const RequestMoveToStaticStorage& request) = 0;
  // PUT api/module/v1/persistent-storage: the file streamed as the multipart
  // part "file". File is read as the request goes; a transport failure after
  // its first byte was read is final (the stream cannot be sent again).
  [[nodiscard]] virtual platform::Result<ResponseFileMeta> PutFile(
      const platform::Context& ctx, const RequestPutFile& request) = 0;
  // PUT api/module/v1/storage: as PutFile, with the text part
  // "time_to_live_nanoseconds" after the file; no Module-Name or
  // Authentication header.
  [[nodiscard]] virtual platform::Result<ResponseFileMeta> PutFileTmp(
      const platform::Context& ctx, const RequestPutFileTmp& request) = 0;
  // POST api/module/v1/storage/save-to-bucket/<path>.
  [[nodiscard]] virtual platform::Result<ResponseFileMeta> SaveFileToBucket(
      const platform::Context& ctx, std::string_view path) = 0;
  // POST api/module/v1/storage/unpack/<path>.
  [[nodiscard]] virtual platform::Result<ResponseFileMeta> UnpackZip(const platform::Context& ctx,
                                                                     std::string_view path) = 0;
};

struct ClientOptions {
  // Where the client and its resolver report; remote::DefaultLogger when
  // none. Must outlive the client.
  const tools::Logger* logger = nullptr;
};

using ClientOption = std::function<void(ClientOptions&)>;

// Sets the client's logger.
ClientOption ClientWithLogger(const tools::Logger& logger);

// A client for the module serviceName, calling through http (which outlives
// the client). Applies the options in order, then builds the resolver of
// "file-storage" with resolvers and the client's logger.
std::unique_ptr<Interface> NewClient(HTTPClientService& http, const ResolverFactory& resolvers,
                                     std::string serviceName,
                                     const std::vector<ClientOption>& options = {});

// path as a URL path: bytes other than letters, digits, "-._~" and
// "$&+,/:;=@" percent-encoded (a space as %20), slashes kept.
std::string EscapePath(std::string_view path);

}  // namespace tools::remote::storage_client
