/*
 * Answers storage requests over HTTP for tests: file contents lie on disk under options.root,
 * while their records live in a map keyed by relative path. One catch-all route per method leads
 * to Impl::Serve, which records the request and picks the answer from method and path. Uploads
 * pass piece by piece through MultipartReceiver, so a file is not held whole in memory; for other
 * requests the body is read to its end before the answer. Handlers and the public methods share
 * the map, the recorded requests, the upload counter and the forced status under one mutex.
 */
#include "tests/fakes/storage_server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <map>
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
using platform::Error;
using platform::Result;
using platform::http::RequestContext;
namespace json = platform::json;

namespace {

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kKeptBody = 64 * 1024;
constexpr std::size_t kMaxPartHeaders = 16 * 1024;

// ---- Wire records, shaped as the storage module's JSON.

struct FileMeta {
  // MetaOf fills this record by position, so a change in the order of the members must be made
  // there too.
  std::string relative_path, name, original_name, bucket_name;
  bool is_directory = false;
  std::string create_date;
  bool is_temporary = false;
  std::int64_t time_to_live_nanoseconds = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("relative_path", &FileMeta::relative_path),
                           json::Field("name", &FileMeta::name),
                           json::Field("original_name", &FileMeta::original_name),
                           json::Field("bucket_name", &FileMeta::bucket_name),
                           json::Field("is_directory", &FileMeta::is_directory),
                           json::Field("create_date", &FileMeta::create_date),
                           json::Field("is_temporary", &FileMeta::is_temporary),
                           json::Field("time_to_live_nanoseconds",
                                       &FileMeta::time_to_live_nanoseconds));
  }
};

// The key is capitalised here, unlike time_to_live_nanoseconds in the upload form and in the
// metadata.
struct MakeTemporary {
  std::int64_t TimeToLiveNanoseconds = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("TimeToLiveNanoseconds", &MakeTemporary::TimeToLiveNanoseconds));
  }
};

struct MoveToStatic {
  std::string relative_static_path, bucket_name, file_name;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("relative_static_path", &MoveToStatic::relative_static_path),
                           json::Field("bucket_name", &MoveToStatic::bucket_name),
                           json::Field("file_name", &MoveToStatic::file_name));
  }
};

// The value of parameter `name` in a header value such as
// `form-data; name="file"; filename="a \"b\".csv"`, quotes and escapes removed.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name) {
  // Tries each occurrence of name until one starts a parameter and is followed by an equals sign.
  // When name is looked up in form-data; filename="x"; name="file", the hit inside filename has an
  // e before it and is passed over.
  std::size_t at = 0;
  while ((at = value.find(name, at)) != std::string_view::npos) {
    bool starts = at == 0 || value[at - 1] == ' ' || value[at - 1] == ';';
    std::size_t eq = at + name.size();
    if (!starts || eq >= value.size() || value[eq] != '=') {
      at = eq;
      continue;
    }
    std::string out;
    std::size_t i = eq + 1;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        // Steps over the backslash and takes the next character as it is, so an escaped quote does
        // not end the value.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
    } else {
      for (; i < value.size() && value[i] != ';'; ++i) out += value[i];
    }
    return out;
  }
  return std::nullopt;
}

// A multipart/form-data body parsed as it arrives: file parts go to a file
// on disk, text fields into memory.
class MultipartReceiver {
 public:
  // The path is opened when a part with a filename begins, so a form without a file creates
  // nothing on disk.
  MultipartReceiver(std::string boundary, fs::path file_path)
      : delimiter_("\r\n--" + boundary), file_path_(std::move(file_path)) {}

  // Takes the next bytes of the body.
  Error Feed(std::string_view data) {
    // Runs the states until the buffer holds too little to decide, then keeps the rest for the
    // next call. The input may therefore be split at any byte, even inside a delimiter or a header
    // line.
    buffer_.append(data);
    while (true) {
      switch (state_) {
        case State::kPreamble: {
          std::size_t at = buffer_.find(delimiter_);
          if (at == std::string::npos) return Keep(delimiter_.size());
          buffer_.erase(0, at + delimiter_.size());
          state_ = State::kAfterDelimiter;
          break;
        }
        case State::kAfterDelimiter:
          // Two bytes decide what follows: a double dash ends the form, CRLF opens the headers of
          // the next part. With fewer, wait for more.
          if (buffer_.size() < 2) return {};
          if (buffer_.starts_with("--")) {
            state_ = State::kDone;
            return {};
          }
          if (!buffer_.starts_with("\r\n")) return Error::New("multipart: bad delimiter line");
          buffer_.erase(0, 2);
          state_ = State::kHeaders;
          break;
        case State::kHeaders: {
          std::size_t end = buffer_.find("\r\n\r\n");
          // The limit is checked while the blank line is missing, so a part whose headers do not
          // end cannot grow the buffer without bound.
          if (end == std::string::npos) {
            return buffer_.size() > kMaxPartHeaders ? Error::New("multipart: headers too long")
                                                    : Error();
          }
          if (Error err = BeginPart(buffer_.substr(0, end))) return err;
          buffer_.erase(0, end + 4);
          state_ = State::kContent;
          break;
        }
        case State::kContent: {
          std::size_t at = buffer_.find(delimiter_);
          if (at == std::string::npos) {
            // Everything but a possible start of the delimiter is content.
            if (buffer_.size() >= delimiter_.size()) {
              // The last delimiter_.size() - 1 bytes may be the start of a delimiter and must
              // wait. With boundary X the delimiter has 5 bytes, so of 10 buffered bytes without a
              // match 6 are content and 4 stay.
              std::size_t n = buffer_.size() - (delimiter_.size() - 1);
              if (Error err = Content(std::string_view(buffer_).substr(0, n))) return err;
              buffer_.erase(0, n);
            }
            return {};
          }
          // For an empty part the delimiter is found at 0, and Content gets no bytes.
          if (Error err = Content(std::string_view(buffer_).substr(0, at))) return err;
          EndPart();
          buffer_.erase(0, at + delimiter_.size());
          state_ = State::kAfterDelimiter;
          break;
        }
        case State::kDone:
          // Whatever follows the closing delimiter is ignored.
          buffer_.clear();
          return {};
      }
    }
  }

  // Stays false when the body ends before the closing delimiter, which makes Upload refuse the
  // form.
  bool done() const { return state_ == State::kDone; }
  bool has_file() const { return has_file_; }
  const std::string& filename() const { return filename_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t checksum() const { return checksum_; }
  const std::map<std::string, std::string>& fields() const { return fields_; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kContent, kDone };

  // Drops what cannot hold the start of a delimiter.
  Error Keep(std::size_t n) {
    if (buffer_.size() > n) buffer_.erase(0, buffer_.size() - n);
    return {};
  }

  Error BeginPart(std::string_view headers) {
    std::string disposition;
    while (!headers.empty()) {
      std::size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      // The block was cut before its blank line, so the last line has no CRLF and eol is npos.
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      constexpr std::string_view kName = "content-disposition:";
      if (line.size() >= kName.size()) {
        // Header names match in either case; the value is kept as sent.
        std::string lower(line.substr(0, kName.size()));
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == kName) disposition = std::string(line.substr(kName.size()));
      }
    }
    auto name = HeaderParam(disposition, "name");
    if (!name) return Error::New("multipart: part without a name");
    part_name_ = *name;
    in_file_ = false;
    // The presence of a filename, even an empty one, makes the part a file; without it the part is
    // a text field.
    if (auto filename = HeaderParam(disposition, "filename")) {
      if (has_file_) return Error::New("multipart: more than one file");
      has_file_ = in_file_ = true;
      filename_ = *filename;
      out_.open(file_path_, std::ios::binary | std::ios::trunc);
      if (!out_) return Error::New("multipart: cannot create the stored file");
    } else {
      // Creates the entry although no content may follow, so an empty field can be told from a
      // missing one.
      fields_[part_name_];
    }
    return {};
  }

  Error Content(std::string_view bytes) {
    if (in_file_) {
      out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out_) return Error::New("multipart: cannot write the stored file");
      // Size and checksum grow with the written bytes, so the stored file need not be read again.
      size_ += bytes.size();
      checksum_ = StorageChecksum(bytes, checksum_);
      return {};
    }
    std::string& value = fields_[part_name_];
    // The limit holds for the whole value across calls. A repeated field name adds to the same
    // value.
    if (value.size() + bytes.size() > 4096) return Error::New("multipart: field too long");
    value.append(bytes);
    return {};
  }

  void EndPart() {
    // Closing writes out what the stream still buffers; Download later opens the same path with a
    // stream of its own.
    if (in_file_) out_.close();
    in_file_ = false;
  }

  const std::string delimiter_;
  const fs::path file_path_;
  State state_ = State::kPreamble;
  // The leading CRLF lets the first delimiter match like the others.
  std::string buffer_ = "\r\n";
  std::string part_name_;
  bool in_file_ = false;
  bool has_file_ = false;
  std::string filename_;
  std::ofstream out_;
  std::uint64_t size_ = 0;
  // The checksum of no bytes, from which Content carries on.
  std::uint64_t checksum_ = StorageChecksum({});
  std::map<std::string, std::string> fields_;
};

std::string Now() {
  // Cut to whole seconds, as %S would otherwise print a fraction.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z",
                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

}  // namespace

std::uint64_t StorageChecksum(std::string_view data, std::uint64_t seed) {
  // The state is h alone, so data can be summed in pieces by passing the last result as the seed:
  // "ab" gives the same as "b" seeded with the checksum of "a". Bytes are taken as unsigned, so
  // those above 127 do not depend on the sign of char, and the product wraps modulo 2^64.
  std::uint64_t h = seed;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

struct StorageServer::Impl {
  explicit Impl(StorageServerOptions o) : options(std::move(o)) {}

  FileMeta MetaOf(const StoredFile& f) const {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    // For files/7 the name is 7.
    std::string name = f.relative_path.substr(f.relative_path.rfind('/') + 1);
    // The create_date is the time of this answer, so it differs between calls for the same file.
    return FileMeta{f.relative_path, name,   f.original_name, f.bucket_name, false,
                    Now(),           f.is_temporary, f.time_to_live_nanoseconds};
  }

  fs::path DiskPath(const StoredFile& f) const {
    // The name on disk is the checksum of the relative path as 16 hex digits, so slashes in the
    // path need no subfolders. The root itself must already exist, as nothing here creates it.
    return options.root / fmt::format("{:016x}", StorageChecksum(f.relative_path));
  }

  std::optional<StoredFile> Find(const std::string& rel) const {
    // Returns a copy, so the caller can use the record after the lock is released.
    std::lock_guard lock(mu);
    auto it = files.find(rel);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }

  void Put(const StoredFile& f) {
    std::lock_guard lock(mu);
    files[f.relative_path] = f;
  }

  void AnswerMeta(RequestContext& c, const StoredFile& f) const {
    auto body = json::Marshal(MetaOf(f));
    if (!body) return c.String(500, body.error().Text());
    c.Data(200, "application/json; charset=utf-8", *body);
  }

  // Reads the whole body into record (kept when small); the body itself
  // when it is small, else an error.
  Result<std::string> ReadBody(RequestContext& c, StorageRecordedRequest& record) const {
    std::string piece(kPiece, '\0');
    std::string body;
    while (true) {
      auto n = c.request.Read(piece.data(), piece.size());
      if (!n) return platform::Fail(n.error());
      if (*n == 0) break;
      // Counts each piece that arrived, whether or not it is kept in the body.
      record.body_size += *n;
      if (body.size() + *n <= kKeptBody) body.append(piece.data(), *n);
    }
    record.body = body;
    return body;
  }

  void Upload(RequestContext& c, StorageRecordedRequest& record, bool temporary) {
    // The entry reaches the map as the last step, so a form that fails or breaks off is not found
    // by later requests. The record gets the size of the body but not its bytes.
    auto type = c.request.headers.Get("Content-Type");
    auto boundary = HeaderParam(type, "boundary");
    if (!type.starts_with("multipart/form-data") || !boundary || boundary->empty()) {
      return c.String(400, "not a multipart form");
    }
    StoredFile f;
    {
      // The path must be set before the receiver is made, because DiskPath derives the file's
      // place from it. The first upload is files/1, and a failed one still uses up its number.
      std::lock_guard lock(mu);
      f.relative_path = fmt::format("files/{}", ++uploads);
    }
    MultipartReceiver form(*boundary, DiskPath(f));
    std::string piece(kPiece, '\0');
    while (true) {
      auto n = c.request.Read(piece.data(), piece.size());
      if (!n) return;  // the client went away
      if (*n == 0) break;
      record.body_size += *n;
      if (Error err = form.Feed(std::string_view(piece.data(), *n))) {
        return c.String(400, err.Text());
      }
    }
    // The body can end without a read error and still lack the closing delimiter or a file part.
    if (!form.done() || !form.has_file()) return c.String(400, "incomplete multipart form");
    f.original_name = form.filename();
    f.size = form.size();
    f.checksum = form.checksum();
    f.is_temporary = temporary;
    if (temporary) {
      auto ttl = form.fields().find("time_to_live_nanoseconds");
      if (ttl == form.fields().end()) return c.String(400, "no time_to_live_nanoseconds");
      // stoll throws when the value is empty, does not start with a number or is out of range.
      try {
        f.time_to_live_nanoseconds = std::stoll(ttl->second);
      } catch (const std::exception&) {
        return c.String(400, "bad time_to_live_nanoseconds");
      }
    }
    Put(f);
    AnswerMeta(c, f);
  }

  void Download(RequestContext& c, const std::string& rel, bool want_static) const {
    auto f = Find(rel);
    // A static file is served under static/ and other files under storage/; asking on the wrong
    // side gives the same 404 as an unknown path.
    if (!f || f->is_static != want_static) return c.String(404, "file not found");
    std::ifstream in(DiskPath(*f), std::ios::binary);
    if (!in) return c.String(500, "cannot open the file");
    auto& w = c.writer;
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(f->size));
    w.WriteHeader(200);
    std::string piece(kPiece, '\0');
    // A short last read ends the loop but still has gcount bytes to send. For an empty file the
    // first read gives 0, after a 200 with length 0.
    while (in) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      std::size_t n = static_cast<std::size_t>(in.gcount());
      if (n == 0) break;
      if (w.Write(std::string_view(piece.data(), n))) return;  // the client went away
    }
  }

  // Changes the file at rel with change and answers its metadata (or only
  // 200 when answer_meta is false); 404 when there is none.
  template <class F>
  void Change(RequestContext& c, const std::string& rel, bool answer_meta, F change) {
    auto f = Find(rel);
    if (!f) return c.String(404, "file not found");
    // The change is made to a copy and stored under its relative_path, so the callback must leave
    // that member alone, or a second entry would appear.
    change(*f);
    Put(*f);
    if (answer_meta) return AnswerMeta(c, *f);
    c.String(200, "ok");
  }

  void Serve(RequestContext& c) {
    StorageRecordedRequest record{c.request.method, c.request.target, c.request.path,
                                  c.request.raw_query, c.request.headers, 0, {}};
    const std::string method = c.request.method;
    const std::string path = c.request.path;
    // Stores the record as it stands at the time of the call, so it has to run after the body is
    // read.
    auto done = [&] {
      std::lock_guard lock(mu);
      requests.push_back(record);
    };
    int status;
    {
      // Read once, so a SetStatus during the request does not change how it is handled.
      std::lock_guard lock(mu);
      status = forced_status;
    }
    // Gives what follows the prefix, the file's relative path, or nullopt. The slash that ends
    // each prefix keeps storage/ from matching storage-meta/.
    auto rest = [&](std::string_view prefix) -> std::optional<std::string> {
      if (!path.starts_with(prefix)) return std::nullopt;
      return path.substr(prefix.size());
    };
    const bool upload = method == "PUT" && (path == "/api/module/v1/persistent-storage" ||
                                            path == "/api/module/v1/storage");
    // With a forced status uploads take this branch too: the body is read and recorded, but no
    // file is stored. Recording comes before the answer, so a client that has its answer finds the
    // request in Requests.
    if (status != 0 || !upload) {
      auto body = ReadBody(c, record);
      done();
      if (!body) return;
      if (status != 0) return c.String(status, "injected status");
      if (method == "GET" && path == "/api/health-check") return c.String(200, "ok");
      if (method == "GET") {
        if (auto rel = rest("/api/module/v1/storage-meta/")) {
          auto f = Find(*rel);
          return f ? AnswerMeta(c, *f) : c.String(404, "file not found");
        }
        if (auto rel = rest("/api/module/v1/storage/")) return Download(c, *rel, false);
        if (auto rel = rest("/api/module/v1/static/")) return Download(c, *rel, true);
      }
      if (method == "DELETE") {
        if (auto rel = rest("/api/module/v1/storage/")) {
          bool erased;
          {
            std::lock_guard lock(mu);
            // Drops the entry alone; the bytes stay on disk. Static files can be deleted here as
            // well, as is_static is not looked at.
            erased = files.erase(*rel) > 0;
          }
          return erased ? c.String(200, "ok") : c.String(404, "file not found");
        }
      }
      if (method == "POST") {
        if (auto rel = rest("/api/module/v1/storage/make-permanent/")) {
          return Change(c, *rel, false, [](StoredFile& f) {
            f.is_temporary = false;
            f.time_to_live_nanoseconds = 0;
          });
        }
        if (auto rel = rest("/api/module/v1/storage/make-temporary/")) {
          MakeTemporary req;
          // The body is checked before the file is looked up, so bad JSON gives 400 even for an
          // unknown path.
          if (json::BindBody(*body, &req)) return c.String(400, "bad JSON");
          return Change(c, *rel, false, [&](StoredFile& f) {
            f.is_temporary = true;
            f.time_to_live_nanoseconds = req.TimeToLiveNanoseconds;
          });
        }
        if (auto rel = rest("/api/module/v1/storage/move-to-static/")) {
          MoveToStatic req;
          if (json::BindBody(*body, &req)) return c.String(400, "bad JSON");
          return Change(c, *rel, true, [&](StoredFile& f) {
            // The relative path stays as it was, but from now on the file is found under static/
            // and no longer under storage/. An empty file_name keeps the original name.
            f.is_static = true;
            f.bucket_name = req.bucket_name;
            if (!req.file_name.empty()) f.original_name = req.file_name;
          });
        }
        if (auto rel = rest("/api/module/v1/storage/save-to-bucket/")) {
          return Change(c, *rel, true, [](StoredFile& f) { f.bucket_name = "default"; });
        }
        if (auto rel = rest("/api/module/v1/storage/unpack/")) {
          // Leaves the file as it is and answers its metadata.
          return Change(c, *rel, true, [](StoredFile&) {});
        }
      }
      return c.String(404, "404 page not found");
    }
    // The path tells the two kinds apart: an upload to storage is temporary and must bring a time
    // to live. It is recorded afterwards, failed or not, since its size is known by then.
    Upload(c, record, path == "/api/module/v1/storage");
    done();
  }

  StorageServerOptions options;
  std::unique_ptr<platform::http::Router> router;
  // After the router, so that it stops first.
  LoopbackHost host;
  std::uint16_t port = 0;

  // Mutable because const methods such as Find lock it. It is held for short map and list steps,
  // not while a body is read or a file is sent.
  mutable std::mutex mu;
  // Guarded by mu.
  int forced_status = 0;
  std::uint64_t uploads = 0;
  std::map<std::string, StoredFile> files;
  std::vector<StorageRecordedRequest> requests;
};

StorageServer::StorageServer(StorageServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

StorageServer::~StorageServer() { Stop(); }

Result<std::uint16_t> StorageServer::Start() {
  auto& impl = *impl_;
  impl.router = std::make_unique<platform::http::Router>();
  // One catch-all route per method, bodies streamed: uploads are parsed as
  // they arrive, and every request, known or not, is recorded.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    // The handlers refer to the Impl, which owns the router and so outlives them.
    impl.router->Handle(method, "/*path", {[&impl](RequestContext& c) { impl.Serve(c); }},
                        platform::http::BodyMode::kStreamed);
  }
  auto port = impl.host.Start(*impl.router, impl.options.address, "StorageServer");
  if (!port) return platform::Fail(port.error());
  impl.port = *port;
  return impl.port;
}

void StorageServer::Stop() { impl_->host.Stop(); }

std::string StorageServer::base_url() const {
  // Useful after a successful Start, as the port is 0 before it. The host part is fixed, so
  // options.address must be reachable at 127.0.0.1.
  return fmt::format("http://127.0.0.1:{}", impl_->port);
}

void StorageServer::SetStatus(int status) {
  // A value of 0 brings the normal answers back. Other values answer health checks and uploads
  // too.
  std::lock_guard lock(impl_->mu);
  impl_->forced_status = status;
}

void StorageServer::AddFile(const std::string& relative_path, std::string_view content,
                            bool is_static) {
  StoredFile f;
  f.relative_path = relative_path;
  f.original_name = relative_path.substr(relative_path.rfind('/') + 1);
  f.is_static = is_static;
  f.size = content.size();
  f.checksum = StorageChecksum(content);
  // The temporary stream closes at the end of this statement, before Put, so a request that finds
  // a new entry finds its bytes as well.
  std::ofstream(impl_->DiskPath(f), std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  impl_->Put(f);
}

std::optional<StoredFile> StorageServer::File(const std::string& relative_path) const {
  return impl_->Find(relative_path);
}

std::vector<StorageRecordedRequest> StorageServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void StorageServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace fakes
