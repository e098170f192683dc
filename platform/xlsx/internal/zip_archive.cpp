#include "platform/xlsx/internal/zip_archive.h"

#include <algorithm>

namespace platform::xlsx::internal {

const Error ErrPartTooLarge = Error::New("a part of the workbook inflates beyond the size limit");

namespace {

// libzip's error_t with its cleanup, so each failure path releases it.
struct ZipError {
  ZipError() { zip_error_init(&err); }
  ~ZipError() { zip_error_fini(&err); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;
  std::string Text() { return zip_error_strerror(&err); }
  zip_error_t err;
};

}  // namespace

Result<std::unique_ptr<ZipArchive>> ZipArchive::Open(std::string_view bytes) {
  ZipError err;
  // freep = 0: libzip reads the caller's bytes in place and never frees them.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err.err);
  if (src == nullptr) return Fail(Errorf("zip source: {}", err.Text()));
  zip_t* zip = zip_open_from_source(src, ZIP_RDONLY, &err.err);
  if (zip == nullptr) {
    zip_source_free(src);
    return Fail(Errorf("not a readable zip archive: {}", err.Text()));
  }
  return std::unique_ptr<ZipArchive>(new ZipArchive(zip));
}

ZipArchive::~ZipArchive() { zip_discard(zip_); }

std::optional<std::uint64_t> ZipArchive::Find(std::string_view name) const {
  while (name.starts_with('/')) name.remove_prefix(1);
  const std::string key(name);
  const zip_int64_t index = zip_name_locate(zip_, key.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

Result<std::unique_ptr<ZipEntryReader>> ZipArchive::OpenEntry(std::uint64_t index,
                                                              std::uint64_t limit) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, index, 0, &st) != 0) {
    return Fail(Errorf("zip entry {}: {}", index, zip_strerror(zip_)));
  }
  std::string name = (st.valid & ZIP_STAT_NAME) ? st.name : std::to_string(index);
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return Fail(Errorf("zip entry {} is encrypted", name));
  }
  if ((st.valid & ZIP_STAT_SIZE) && st.size > limit) {
    return Fail(Wrap(ErrPartTooLarge, fmt::format("zip entry {} declares {} bytes", name, st.size)));
  }
  zip_file_t* file = zip_fopen_index(zip_, index, 0);
  if (file == nullptr) return Fail(Errorf("zip entry {}: {}", name, zip_strerror(zip_)));
  return std::unique_ptr<ZipEntryReader>(new ZipEntryReader(file, std::move(name), limit));
}

ZipEntryReader::~ZipEntryReader() { zip_fclose(file_); }

Result<std::size_t> ZipEntryReader::Read(std::span<char> out) {
  // The declared size may lie: count what actually comes out and stop one
  // byte past the limit.
  const std::uint64_t room = limit_ - std::min(read_, limit_);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), room + 1));
  const zip_int64_t n = zip_fread(file_, out.data(), want);
  if (n < 0) return Fail(Errorf("zip entry {} is damaged: {}", name_, zip_file_strerror(file_)));
  read_ += static_cast<std::uint64_t>(n);
  if (read_ > limit_) {
    return Fail(Wrap(ErrPartTooLarge, fmt::format("zip entry {} inflates beyond {} bytes", name_, limit_)));
  }
  return static_cast<std::size_t>(n);
}

}  // namespace platform::xlsx::internal
