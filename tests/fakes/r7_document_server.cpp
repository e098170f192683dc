/*
 * Answers login, listing, link and download calls over HTTP from a folder on disk plus files
 * generated in memory. Each request enters Impl::Serve, which classifies it, records it, applies
 * padding and hang faults and then hands it to the method for its call. The calls build on each
 * other: a login issues the token that listing and link calls must present, and a link carries the
 * signature that the download checks. Ids are hashes of relative paths, so there is no id table,
 * and a lookup walks the tree until a path hashes to the id. Faults, generated files, recorded
 * requests and tokens are shared between the handlers and the test's own calls, under one mutex.
 */
#include "tests/fakes/r7_document_server.h"
#include "tests/fakes/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/context/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "tests/fakes/loopback_host.h"
#include "platform/json/bind.h"
#include "platform/json/encode.h"

namespace fakes {

namespace fs = std::filesystem;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::http::RequestContext;
namespace json = platform::json;

namespace {

// Serves both as an id that FindId accepts for the root and as the root's title.
constexpr std::string_view kCommon = "@common";
// Size of the one buffer a download reuses, so memory use does not grow with the file; it is also
// the largest step by which DownloadedBytes() advances.
constexpr std::size_t kDownloadPiece = 64 * 1024;

// ---- Answer records, shaped as the document server's JSON.

struct AuthRequest {
  std::string userName, password;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("userName", &AuthRequest::userName),
                           json::Field("password", &AuthRequest::password));
  }
};

struct TokenAnswer {
  std::string token;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("token", &TokenAnswer::token));
  }
};

// AnswerJSON's listing fills this by position in List, so the member order matters. parentId and
// folderId both get the id of the containing folder, and fileExst keeps its dot, as in ".docx".
struct FileEntry {
  std::uint64_t id = 0;
  std::string title;
  std::uint64_t parentId = 0;
  std::uint64_t folderId = 0;
  std::string fileExst;
  std::uint64_t pureContentLength = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &FileEntry::id),
                           json::Field("title", &FileEntry::title),
                           json::Field("parentId", &FileEntry::parentId),
                           json::Field("folderId", &FileEntry::folderId),
                           json::Field("fileExst", &FileEntry::fileExst),
                           json::Field("pureContentLength", &FileEntry::pureContentLength));
  }
};

// The two counts cover direct children, not the whole subtree.
struct FolderEntry {
  std::uint64_t id = 0;
  std::string title;
  std::uint64_t parentId = 0;
  std::uint64_t filesCount = 0;
  std::uint64_t foldersCount = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &FolderEntry::id),
                           json::Field("title", &FolderEntry::title),
                           json::Field("parentId", &FolderEntry::parentId),
                           json::Field("filesCount", &FolderEntry::filesCount),
                           json::Field("foldersCount", &FolderEntry::foldersCount));
  }
};

// One page of a folder: count is the number of entries on this page, files and folders together,
// while total is the number in the whole folder.
struct Listing {
  std::vector<FileEntry> files;
  std::vector<FolderEntry> folders;
  FolderEntry current;
  std::uint64_t startIndex = 0;
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("files", &Listing::files), json::Field("folders", &Listing::folders),
        json::Field("current", &Listing::current), json::Field("startIndex", &Listing::startIndex),
        json::Field("count", &Listing::count), json::Field("total", &Listing::total));
  }
};

// Every answer carries its payload under "response".
template <class T>
struct Envelope {
  // Stays 1 whatever the payload holds; a listing has its own count inside response. AnswerJSON
  // fills the members by position, so their order must be kept.
  int count = 1;
  T response;
  int status = 0;
  int statusCode = 200;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("count", &Envelope::count), json::Field("response", &Envelope::response),
        json::Field("status", &Envelope::status), json::Field("statusCode", &Envelope::statusCode));
  }
};

struct ErrorInfo {
  std::string message;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("message", &ErrorInfo::message));
  }
};

// status is 1 here and 0 in Envelope, which tells an error from a success within the body;
// statusCode repeats the HTTP status.
struct ErrorAnswer {
  ErrorInfo error;
  int status = 1;
  int statusCode = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("error", &ErrorAnswer::error),
                           json::Field("status", &ErrorAnswer::status),
                           json::Field("statusCode", &ErrorAnswer::statusCode));
  }
};

// ---- Helpers.

std::uint64_t Fnv1a(std::string_view text) {
  // 64-bit FNV-1a: xor in a byte, then multiply, wrapping modulo 2^64. File ids, link signatures
  // and token suffixes all come from it, so a change here changes them all. Iterating as unsigned
  // char keeps bytes from 0x80 up from being sign-extended.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The first value wins when the parameter is repeated. A parameter present without a value gives
// "", which is distinct from nullopt for an absent one.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name) {
  auto values = QueryValues(raw_query, name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

// The Content-Disposition of a download: an ASCII stand-in name for old
// clients and the exact name as an RFC 2231 extended parameter in UTF-8.
std::string ContentDisposition(std::string_view name) {
  // For the name "é 1.txt", whose first letter is the bytes C3 A9, the fallback becomes "_ 1.txt"
  // and the encoded form "%C3%A9%201.txt".
  std::string fallback;
  for (unsigned char c : name) {
    if (c >= 0x80) {
      // Lead bytes of UTF-8 sequences are 0xC0 and up; continuation bytes, 0x80 to 0xBF, add
      // nothing.
      if (c >= 0xC0) fallback += '_';  // one '_' per multi-byte character
    } else if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) {
      // A quote or backslash would end or alter the quoted string, and control characters do not
      // belong in a header.
      fallback += '_';
    } else {
      fallback += static_cast<char>(c);
    }
  }
  std::string encoded;
  for (unsigned char c : name) {
    // Characters that may stand unencoded in the extended value. The single quote is left out
    // because it delimits the charset and language in front of the name.
    bool attr_char =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    encoded += attr_char ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", fallback, encoded);
}

// One node of the served tree, built afresh from disk on each walk. Root and Children also build
// it by position, so the member order matters. For a generated file abs is just a path to take the
// extension from, and the shared pointer keeps the content alive while a download runs.
struct Entry {
  bool folder = false;
  std::string rel;  // "/" separated, "" for the root
  fs::path abs;
  std::string title;
  std::uint64_t size = 0;
  std::shared_ptr<const R7GeneratedFile> generated;  // null for a stored file
};

// The bytes of a generated file from its start, piece by piece.
class GeneratedBytes {
 public:
  // Keeps a reference, so the file must outlive this object; in Download the found Entry holds it.
  explicit GeneratedBytes(const R7GeneratedFile& file) : file_(file) {}

  // Fills out with the next bytes; how many (0 at the end).
  std::size_t Next(std::span<char> out) {
    std::size_t n = 0;
    // With head "ab", repeat "xyz" and count 2, pos_ runs 0 to 5, drops back to 2, and runs to 5
    // again, giving "abxyzxyz". A piece may end anywhere; the next call resumes from pos_ and
    // row_.
    while (n < out.size()) {
      std::string_view part;
      if (pos_ < file_.head.size()) {
        part = std::string_view(file_.head).substr(pos_);
      } else if (!file_.repeat.empty() && row_ < file_.count) {
        part = std::string_view(file_.repeat).substr(pos_ - file_.head.size());
      } else {
        // Reached when all repetitions are done, and right after head when repeat is empty or
        // count is 0.
        break;
      }
      const std::size_t take = std::min(part.size(), out.size() - n);
      std::memcpy(out.data() + n, part.data(), take);
      n += take;
      pos_ += take;
      if (pos_ == file_.head.size() + file_.repeat.size()) {
        pos_ = file_.head.size();  // the next repetition
        ++row_;
      }
    }
    return n;
  }

 private:
  const R7GeneratedFile& file_;
  std::size_t pos_ = 0;    // in head, then head.size() + the offset in repeat
  std::uint64_t row_ = 0;  // repetitions done
};

// Children of the root get no leading slash, so "a.txt" in the root has the rel "a.txt". IdOf
// hashes exactly this form, which is why a generated file's id is IdOf of its title.
std::string ChildRel(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// "a/b/c" gives "a/b", and "a" gives "", the root.
std::string ParentRel(const std::string& rel) {
  std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

}  // namespace

std::optional<std::string> R7RecordedRequest::Query(std::string_view name) const {
  return QueryValue(raw_query, name);
}

std::uint64_t R7DocumentServer::IdOf(std::string_view relative_path) {
  // 53 bits, so that the id is exact in any JSON reader; never 0.
  std::uint64_t id = Fnv1a(relative_path) & ((std::uint64_t{1} << 53) - 1);
  // 0 is kept free because FolderOf reports it as the parent of the root.
  return id == 0 ? 1 : id;
}

struct R7DocumentServer::Impl {
  explicit Impl(R7DocumentServerOptions o) : options(std::move(o)) {
    // Paths are built by appending "/api/..." or "/filehandler.ashx" to base_path, so it must
    // start with a slash and not end with one: "office/" becomes "/office", and "/" becomes "".
    while (!options.base_path.empty() && options.base_path.back() == '/')
      options.base_path.pop_back();
    if (!options.base_path.empty() && options.base_path.front() != '/') {
      options.base_path.insert(options.base_path.begin(), '/');
    }
  }

  // ---- Files.

  // The folders and files directly in the folder rel, each group by title.
  std::vector<Entry> Children(const Entry& folder) const {
    std::vector<Entry> out;
    std::error_code ec;
    // A folder that cannot be opened yields no entries rather than an error. After an entry is
    // skipped for an error, increment resets ec, so the walk goes on.
    for (fs::directory_iterator it(folder.abs, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with(".")) continue;
      // Does not follow links, so a link to a folder is not seen as a folder and cannot lead the
      // walk in Find into a loop.
      auto status = it->symlink_status(ec);
      if (ec) continue;
      Entry e;
      e.rel = ChildRel(folder.rel, name);
      e.abs = it->path();
      e.title = name;
      if (fs::is_directory(status)) {
        e.folder = true;
      } else if (fs::is_regular_file(status)) {
        e.size = it->file_size(ec);
        if (ec) continue;
      } else {
        continue;  // links and special files are not served
      }
      out.push_back(std::move(e));
    }
    // Generated files live in the root alone. This takes mu, which is not recursive, so Children
    // and whatever calls it must run without the lock held.
    if (folder.rel.empty()) {
      std::lock_guard lock(mu);
      for (const auto& g : generated) {
        // Removes whatever already has the title, an earlier generated file included, so the last
        // one added wins and no two entries share a rel, and with it an id.
        std::erase_if(out, [&](const Entry& e) { return e.title == g->title; });
        out.push_back(Entry{false, g->title, options.root / g->title, g->title, g->Size(), g});
      }
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
      // The folder flags are compared crosswise so that true sorts first: folders come before
      // files, and titles ascend within each group.
      return std::tie(b.folder, a.title) < std::tie(a.folder, b.title);
    });
    return out;
  }

  Entry Root() const { return Entry{true, "", options.root, std::string(kCommon), 0}; }

  // The entry whose id is id, found by walking the tree.
  std::optional<Entry> Find(std::uint64_t id) const {
    // A depth-first walk with its own stack. It reads the disk on each call, so files added while
    // the server runs are found, at a cost that grows with the tree. Folders are checked when
    // popped, files when their parent is read.
    std::vector<Entry> pending{Root()};
    while (!pending.empty()) {
      Entry folder = std::move(pending.back());
      pending.pop_back();
      if (IdOf(folder.rel) == id) return folder;
      for (auto& child : Children(folder)) {
        if (child.folder) {
          pending.push_back(std::move(child));
        } else if (IdOf(child.rel) == id) {
          return child;
        }
      }
    }
    return std::nullopt;
  }

  std::optional<Entry> FindId(std::string_view text) const {
    // The root can be named by this alias or by its numeric id, IdOf("").
    if (text == kCommon) return Root();
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole text has to be a number that fits: "", "12x" and an overflowing value all give
    // nullopt, which callers turn into a 404.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return Find(id);
  }

  FolderEntry FolderOf(const Entry& e) const {
    FolderEntry f{IdOf(e.rel), e.title, e.rel.empty() ? 0 : IdOf(ParentRel(e.rel)), 0, 0};
    // Reads the folder from disk, so a listing costs one more directory read for each sub-folder
    // on the page.
    for (const auto& child : Children(e)) ++(child.folder ? f.foldersCount : f.filesCount);
    return f;
  }

  std::string Sign(std::uint64_t id) const {
    // Depends on nothing but the password and the id, so a link stays valid after a restart with
    // the same options. Link puts it in stream_auth and Download computes it again to compare.
    return fmt::format("{:016x}", Fnv1a(options.password + ":" + std::to_string(id)));
  }

  // ---- Requests.

  R7Call Classify(std::string_view method, std::string_view path) const {
    if (!path.starts_with(options.base_path)) return R7Call::kOther;
    path.remove_prefix(options.base_path.size());
    if (method == "POST" && path == "/api/2.0/authentication") return R7Call::kLogin;
    if (method != "GET") return R7Call::kOther;
    if (path == "/filehandler.ashx") return R7Call::kDownload;
    constexpr std::string_view kFiles = "/api/2.0/files/";
    if (!path.starts_with(kFiles)) return R7Call::kOther;
    path.remove_prefix(kFiles.size());
    // Has to come before the listing test, which accepts a single path segment:
    // "file/12/presigneduri" is a link call, "12" a listing.
    if (path.starts_with("file/") && path.ends_with("/presigneduri")) return R7Call::kLink;
    if (!path.empty() && path.find('/') == std::string_view::npos) return R7Call::kList;
    return R7Call::kOther;
  }

  R7CallFault FaultOf(R7Call call) const {
    std::lock_guard lock(mu);
    switch (call) {
      case R7Call::kLogin:
        return faults.login;
      case R7Call::kList:
        return faults.list;
      case R7Call::kLink:
        return faults.link;
      case R7Call::kDownload:
        return faults.download;
      case R7Call::kOther:
        break;
    }
    // Unknown calls have no fault of their own, so they get a 404 and never hang.
    return {};
  }

  R7Faults Faults() const {
    std::lock_guard lock(mu);
    return faults;
  }

  bool Authorized(const RequestContext& c) const {
    std::string_view token = c.request.headers.Get("Authorization");
    std::lock_guard lock(mu);
    // The whole header value is compared with the issued tokens; a scheme word such as "Bearer" in
    // front would make it fail. Tokens do not expire.
    return !token.empty() && std::find(tokens.begin(), tokens.end(), token) != tokens.end();
  }

  void AnswerError(RequestContext& c, int status, std::string message) const {
    c.JSON(status, ErrorAnswer{{std::move(message)}, 1, status});
  }

  // Answers a call's JSON payload, with the status the faults may impose.
  template <class T>
  void AnswerJSON(RequestContext& c, R7Call call, int status, T payload) const {
    // Faults of status and body act on answers that get this far. A listing with a bad token is
    // answered 401 by List before an injected 503 is looked at.
    R7CallFault fault = FaultOf(call);
    if (fault.status != 0) status = fault.status;
    // Returns before the two body faults below, which therefore alter 2xx answers alone.
    if (status < 200 || status >= 300) return AnswerError(c, status, "Fault injected");
    auto body = json::Marshal(Envelope<T>{1, std::move(payload), 0, status});
    if (!body) return AnswerError(c, 500, body.error().Text());
    R7Faults faults_now = Faults();
    if (faults_now.html_answers) {
      return c.Data(status, "text/html; charset=utf-8",
                    "<html><head><title>Bad Gateway</title></head><body>upstream</body></html>");
    }
    // Keeps the first half of the bytes: a body of 101 bytes is cut to 50. html_answers, tested
    // first, takes precedence when both are on.
    if (faults_now.broken_json) body->resize(body->size() / 2);
    c.Data(status, "application/json; charset=utf-8", *body);
  }

  void Login(RequestContext& c, const std::string& body) {
    AuthRequest auth;
    if (json::BindBody(body, &auth)) return AnswerError(c, 400, "Invalid request body");
    if (auth.userName != options.login || auth.password != options.password) {
      // An injected status wins even over bad credentials.
      if (FaultOf(R7Call::kLogin).status == 0) {
        return AnswerError(c, 401, "User authentication failed");
      }
    }
    std::string token;
    {
      // The number and the insertion share one lock, so concurrent logins cannot get the same
      // token. The lock is released before Faults() and AnswerJSON, which take mu themselves.
      std::lock_guard lock(mu);
      token = fmt::format("fake-token-{}-{:08x}", tokens.size() + 1,
                          Fnv1a(options.password + std::to_string(tokens.size())) & 0xFFFFFFFF);
      tokens.push_back(token);
    }
    if (Faults().login_without_token) return AnswerJSON(c, R7Call::kLogin, 201, json::AnyObject{});
    AnswerJSON(c, R7Call::kLogin, 201, TokenAnswer{token});
  }

  void List(RequestContext& c, std::string_view folder_id) {
    if (!Authorized(c)) return AnswerError(c, 401, "Access denied");
    auto folder = FindId(folder_id);
    if (!folder || !folder->folder) return AnswerError(c, 404, "Folder not found");

    std::vector<Entry> entries = Children(*folder);
    auto sort_by = QueryValue(c.request.raw_query, "sortBy");
    auto sort_order = QueryValue(c.request.raw_query, "sortOrder");
    // Any other combination, including a missing parameter, leaves the ascending order from
    // Children.
    if (sort_by == "title" && sort_order == "descending") {
      // Folders stay before files.
      std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(b.folder, b.title) < std::tie(a.folder, a.title);
      });
    }
    // Without parameters the page is the whole folder.
    std::uint64_t start = 0;
    std::uint64_t count = entries.size();
    for (auto [name, value] : {std::pair{"startIndex", &start}, std::pair{"count", &count}}) {
      auto text = QueryValue(c.request.raw_query, name);
      if (!text) continue;
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), *value);
      // A parameter that is present must be a full unsigned number, so "startIndex=", "-1" and
      // "5x" are answered 400.
      if (ec != std::errc() || end != text->data() + text->size()) {
        return AnswerError(c, 400, fmt::format("Invalid {}", name));
      }
    }

    Listing listing;
    listing.current = FolderOf(*folder);
    listing.startIndex = start;
    listing.total = entries.size();
    const std::uint64_t parent = IdOf(folder->rel);
    // With 5 entries, startIndex=2 and count=2 serve the indexes 2 and 3, with count 2 and total
    // 5. Comparing i - start avoids the overflow that start + count could have. A start past the
    // end gives an empty page. Paging runs over folders and files as one sequence.
    for (std::uint64_t i = start; i < entries.size() && i - start < count; ++i) {
      const Entry& e = entries[i];
      if (e.folder) {
        listing.folders.push_back(FolderOf(e));
      } else {
        listing.files.push_back(
            FileEntry{IdOf(e.rel), e.title, parent, parent, e.abs.extension().string(), e.size});
      }
    }
    listing.count = listing.files.size() + listing.folders.size();
    AnswerJSON(c, R7Call::kList, 200, std::move(listing));
  }

  void Link(RequestContext& c, std::string_view file_id) {
    if (!Authorized(c)) return AnswerError(c, 401, "Access denied");
    auto file = FindId(file_id);
    if (!file || file->folder) return AnswerError(c, 404, "File not found");
    std::uint64_t id = IdOf(file->rel);
    // The link repeats the host the client itself used, so it leads back to this server under the
    // same name and port.
    std::string host(c.request.headers.Get("Host"));
    std::string link =
        fmt::format("http://{}{}/filehandler.ashx?action=download&fileid={}&stream_auth={}", host,
                    options.base_path, id, Sign(id));
    AnswerJSON(c, R7Call::kLink, 200, std::move(link));
  }

  void Download(RequestContext& c) {
    R7CallFault fault = FaultOf(R7Call::kDownload);
    // A 2xx fault status passes through here and replaces the 200 when the header is written.
    if (fault.status != 0 && (fault.status < 200 || fault.status >= 300)) {
      return AnswerError(c, fault.status, "Fault injected");
    }
    std::string_view query = c.request.raw_query;
    // A missing fileid becomes "", which FindId rejects, so it ends as a 404.
    auto id_text = QueryValue(query, "fileid").value_or("");
    auto file = FindId(id_text);
    if (!file || file->folder) return AnswerError(c, 404, "File not found");
    // No Authorization header is asked for; the signature stands in for it. A missing stream_auth
    // compares unequal and is answered 403 too.
    if (QueryValue(query, "stream_auth") != Sign(IdOf(file->rel))) {
      return AnswerError(c, 403, "Link is not valid");
    }
    // The body's next bytes, from the stored file or made up.
    std::ifstream in;
    std::optional<GeneratedBytes> made;
    if (file->generated) {
      made.emplace(*file->generated);
    } else {
      in.open(file->abs, std::ios::binary);
      if (!in) return AnswerError(c, 500, "Cannot open the file");
    }
    // Returns 0 at the end of either source. After a short read the stream is in a failed state,
    // so the following read reports a gcount of 0.
    auto next = [&](std::span<char> out) -> std::size_t {
      if (made) return made->Next(out);
      in.read(out.data(), static_cast<std::streamsize>(out.size()));
      return static_cast<std::size_t>(in.gcount());
    };

    R7Faults f = Faults();
    auto& w = c.writer;
    w.Header().Set("Content-Type", "application/octet-stream");
    if (!f.omit_content_disposition)
      w.Header().Set("Content-Disposition", ContentDisposition(file->title));
    // Declares the full size even when a fault will stop the body earlier; that mismatch is what
    // lets a client notice the cut.
    if (!f.omit_content_length) w.Header().Set("Content-Length", std::to_string(file->size));
    w.WriteHeader(fault.status != 0 ? fault.status : 200);
    // Without a declared length the body streams chunked from the start.
    if (f.omit_content_length && w.Flush()) return;
    // A body cut short of its declared length closes the connection.
    const std::int64_t stop_at = f.cut_download_after >= 0 ? f.cut_download_after : f.stall_download_after;
    // When both faults are set, the cut wins over the stall. With a file of 100000 bytes and a cut
    // at 70000, the loop sends 65536 and then 4464 bytes. The bound by file->size also keeps a
    // file that grew meanwhile within its declared length.
    const std::uint64_t end =
        stop_at >= 0 ? std::min(file->size, static_cast<std::uint64_t>(stop_at)) : file->size;
    std::string piece(kDownloadPiece, '\0');
    std::uint64_t sent = 0;
    while (sent < end) {
      std::size_t n = next(std::span<char>(piece.data(), std::min<std::uint64_t>(piece.size(), end - sent)));
      // The stored file turned out shorter than when its size was read.
      if (n == 0) break;
      // A failed write means the client went away.
      if (w.Write(std::string_view(piece.data(), n))) return;
      sent += n;
      // Counted after the write succeeded, so a piece lost to a closed connection is not included.
      // Relaxed order is enough, as no other data depends on the counter.
      downloaded.fetch_add(n, std::memory_order_relaxed);
    }
    // Flushes first so that the client holds the bytes sent so far while the request waits. A
    // stall point beyond the file's size sends the whole body and still waits.
    if (f.stall_download_after >= 0 && f.cut_download_after < 0 && !w.Flush()) c.ctx().Wait();
  }

  void Serve(RequestContext& c) {
    R7Call call = Classify(c.request.method, c.request.path);
    R7RecordedRequest record{call,
                             c.request.method,
                             c.request.target,
                             c.request.path,
                             c.request.raw_query,
                             c.request.headers,
                             {}};
    if (auto body = c.request.ReadAll(1 << 20)) record.body = std::move(*body);
    // Copied because the record is moved into requests, where ClearRequests may drop it while this
    // call still runs.
    std::string body = record.body;
    {
      // Recording comes before the faults, so a test can see a request that hangs.
      std::lock_guard lock(mu);
      requests.push_back(std::move(record));
    }
    // Set before any handler writes its header, so it reaches error and 404 answers as well.
    if (std::size_t n = Faults().padding_header_bytes; n > 0) {
      c.writer.Header().Set("X-Padding", std::string(n, 'p'));
    }
    if (FaultOf(call).hang) {
      c.ctx().Wait();
      return;
    }
    std::string_view path = c.request.path;
    // An unknown call's path may be shorter than base_path, and remove_prefix must not go past the
    // end.
    path.remove_prefix(std::min(path.size(), options.base_path.size()));
    switch (call) {
      case R7Call::kLogin:
        return Login(c, body);
      case R7Call::kList:
        // Classify has matched these prefixes already, which keeps the substr offsets within the
        // path. For a link, "file/12/presigneduri" is reduced to "12".
        return List(c, path.substr(std::string_view("/api/2.0/files/").size()));
      case R7Call::kLink: {
        std::string_view rest = path.substr(std::string_view("/api/2.0/files/file/").size());
        return Link(c, rest.substr(0, rest.size() - std::string_view("/presigneduri").size()));
      }
      case R7Call::kDownload:
        return Download(c);
      case R7Call::kOther:
        return c.String(404, "404 page not found");
    }
  }

  // Not changed after the constructor, so handlers read it without mu.
  R7DocumentServerOptions options;
  std::unique_ptr<platform::http::Router> router;
  // After the router, so that it stops first.
  LoopbackHost host;
  std::uint16_t port = 0;

  std::atomic<std::uint64_t> downloaded{0};
  // Mutable so that const methods can lock it. It is not recursive: FaultOf, Faults, Authorized
  // and Children lock it and must be called without it.
  mutable std::mutex mu;
  // Guarded by mu.
  R7Faults faults;
  std::vector<std::shared_ptr<const R7GeneratedFile>> generated;
  std::vector<R7RecordedRequest> requests;
  std::vector<std::string> tokens;
};

R7DocumentServer::R7DocumentServer(R7DocumentServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

// Stops the server while Impl is whole. Handlers use mu, requests and tokens, which are declared
// after host and would be destroyed before host's own destructor ran.
R7DocumentServer::~R7DocumentServer() { Stop(); }

Result<std::uint16_t> R7DocumentServer::Start() {
  auto& impl = *impl_;
  impl.router = std::make_unique<platform::http::Router>();
  // One catch-all route: the calls are told apart by method and path, and
  // every request, known or not, is recorded.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"}) {
    // Each handler holds Impl by reference, so Impl must stay alive until the server has stopped.
    impl.router->Handle(method, "/*path", {[&impl](RequestContext& c) { impl.Serve(c); }});
  }
  auto port = impl.host.Start(*impl.router, impl.options.address, "R7DocumentServer");
  if (!port) return platform::Fail(port.error());
  impl.port = *port;
  return impl.port;
}

void R7DocumentServer::Stop() { impl_->host.Stop(); }

std::uint16_t R7DocumentServer::port() const { return impl_->port; }

std::string R7DocumentServer::base_url() const {
  // The host of the listening address; every interface is reached on loopback.
  std::string_view address = impl_->options.address;
  // Splits at the last colon, so the bracketed form "[::]:0" gives "[::]" rather than "[".
  std::string_view host = address.substr(0, address.rfind(':'));
  if (host.empty() || host == "0.0.0.0" || host == "[::]") host = "127.0.0.1";
  return fmt::format("http://{}:{}{}", host, impl_->port, impl_->options.base_path);
}

void R7DocumentServer::AddGeneratedFile(R7GeneratedFile file) {
  std::lock_guard lock(impl_->mu);
  // Held by shared pointer so that listings and downloads share the content without copying it.
  impl_->generated.push_back(std::make_shared<const R7GeneratedFile>(std::move(file)));
}

void R7DocumentServer::SetFaults(R7Faults faults) {
  std::lock_guard lock(impl_->mu);
  // Requests already waiting in a hang or stall are not released, and a running download keeps the
  // download settings it read before sending.
  impl_->faults = faults;
}

std::vector<R7RecordedRequest> R7DocumentServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy made under the lock, so the caller's list does not change as requests arrive.
  return impl_->requests;
}

std::vector<R7RecordedRequest> R7DocumentServer::Requests(R7Call call) const {
  std::lock_guard lock(impl_->mu);
  std::vector<R7RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.call == call) out.push_back(r);
  }
  return out;
}

void R7DocumentServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  // Tokens and the count of downloaded bytes are kept, so clients stay logged in and a test must
  // compare DownloadedBytes() against an earlier reading.
  impl_->requests.clear();
}

std::uint64_t R7DocumentServer::DownloadedBytes() const {
  return impl_->downloaded.load(std::memory_order_relaxed);
}

std::vector<std::string> R7DocumentServer::Tokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tokens;
}

}  // namespace fakes
