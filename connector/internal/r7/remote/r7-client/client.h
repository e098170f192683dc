#pragma once

// The R7-Office document server's REST interface, as the connector uses it:
// log in, list a folder, get a file. Every operation logs in anew with the
// user's login and password and uses the fresh token for its own requests
// only; nothing is kept between operations.
//
//   auto client = r7_client::NewClient(login, password, "https://r7.example/office", http);
//   TRY_ASSIGN(auto listing, client->ListDir(ctx, "", {.Offset = "0", .Limit = "50"}), "...");
//
// Every request is marked confidential: it carries the password, the token or
// a download link. Not thread-safe; one client serves one operation.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/http/body.h"
#include "platform/json/encode.h"
#include "tools/remote/http_client_service.h"

namespace r7_client {

// Listing options; an empty text is not sent.
struct ListDirParams {
  std::string OrderBy;
  std::string OrderDirection;
  std::string Offset;
  std::string Limit;
};

struct File {
  std::uint64_t ID = 0;
  std::string Title;
  std::uint64_t ParentID = 0;
  std::string FileExst;  // with its leading dot, such as ".xlsx"

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("id", &File::ID), Field("title", &File::Title),
                           Field("parentId", &File::ParentID), Field("fileExst", &File::FileExst));
  }
};

struct Folder {
  std::uint64_t ID = 0;
  std::string Title;
  std::uint64_t ParentID = 0;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("id", &Folder::ID), Field("title", &Folder::Title),
                           Field("parentId", &Folder::ParentID));
  }
};

// A folder's content as the server sends it, in the server's order.
struct ListDirResponse {
  std::vector<File> Files;
  std::vector<Folder> Folders;
  std::int64_t Total = 0;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("files", &ListDirResponse::Files),
                           Field("folders", &ListDirResponse::Folders),
                           Field("total", &ListDirResponse::Total));
  }
};

// A downloaded file. Reader streams the body from the connection as it is
// read (a failure mid-way is a failure of a Read); the caller owns it and
// closes it exactly once.
struct GetFileResponse {
  std::unique_ptr<platform::http::Body> Reader;
  std::string FileName;
  std::int64_t FileLength = -1;  // the declared length; -1 when none was declared
};

class Interface {
 public:
  virtual ~Interface() = default;

  // Logs in; empty when the login succeeded.
  [[nodiscard]] virtual platform::Error CheckConnection(const platform::Context& ctx) = 0;
  // Lists folder ("@common" when empty).
  [[nodiscard]] virtual platform::Result<ListDirResponse> ListDir(const platform::Context& ctx,
                                                                  std::string_view folder,
                                                                  const ListDirParams& params) = 0;
  // Starts the download of the file with id file_id: the answer's header
  // part is checked here, its body is left for the caller to stream.
  [[nodiscard]] virtual platform::Result<GetFileResponse> GetFile(const platform::Context& ctx,
                                                                  std::string_view file_id) = 0;
};

// A client of the server at url (scheme, host, optional port, path prefix and
// query; no trailing "/"). http must outlive the client.
std::unique_ptr<Interface> NewClient(std::string login, std::string password, std::string url,
                                     const tools::remote::HTTPClientService& http);

// The request URL of a call: base's path joined with fixed (a relative path
// of literal segments) and then each of ids as one escaped segment, cleaned
// (no empty segments, no trailing "/"); base's query kept, with query
// (already encoded) appended. Fails when base does not parse.
[[nodiscard]] platform::Result<std::string> BuildURL(std::string_view base, std::string_view fixed,
                                                     const std::vector<std::string_view>& ids,
                                                     std::string_view query = {});

}  // namespace r7_client
