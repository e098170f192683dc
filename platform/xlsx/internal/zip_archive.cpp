#include "platform/xlsx/internal/zip_archive.h"

#include <algorithm>
#include <cstring>

#include "platform/xlsx/workbook.h"

namespace platform::xlsx::internal {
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

std::uint64_t LittleEndian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The number of entries the archive's end record declares (its zip64 form
// when the classic one says "see zip64"), or nullopt when there is no end
// record to read; libzip then reports what is wrong.
std::optional<std::uint64_t> DeclaredEntries(std::string_view bytes) {
  constexpr std::size_t kEndSize = 22;  // the end record without its comment
  if (bytes.size() < kEndSize) return std::nullopt;
  const std::size_t lowest = bytes.size() - kEndSize - std::min<std::size_t>(bytes.size() - kEndSize, 0xFFFF);
  for (std::size_t at = bytes.size() - kEndSize + 1; at-- > lowest;) {
    if (bytes.compare(at, 4, "PK\x05\x06") != 0) continue;
    const std::uint64_t entries = LittleEndian(bytes, at + 10, 2);
    if (entries != 0xFFFF || at < 20 || bytes.compare(at - 20, 4, "PK\x06\x07") != 0) return entries;
    const std::uint64_t end64 = LittleEndian(bytes, at - 20 + 8, 8);
    if (bytes.size() < 56 || end64 > bytes.size() - 56 || bytes.compare(end64, 4, "PK\x06\x06") != 0) return entries;
    return LittleEndian(bytes, end64 + 32, 8);
  }
  return std::nullopt;
}

Error TooManyEntries(std::uint64_t entries, std::uint64_t max) {
  return LimitExceededError(fmt::format("the zip archive holds {} entries, more than the {} a workbook may have",
                                            entries, max));
}

}  // namespace

Result<std::unique_ptr<ZipArchive>> ZipArchive::Open(std::string_view bytes, ZipBudget budget) {
  // libzip reads the whole central directory when it opens an archive: a
  // million tiny entries cost seconds and hundreds of megabytes before any
  // check of ours could run.
  if (auto declared = DeclaredEntries(bytes); declared && *declared > budget.max_entries) {
    return Fail(TooManyEntries(*declared, budget.max_entries));
  }
  ZipError err;
  // freep = 0: libzip reads the caller's bytes in place and never frees them.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err.err);
  if (src == nullptr) return Fail(Errorf("zip source: {}", err.Text()));
  zip_t* zip = zip_open_from_source(src, ZIP_RDONLY, &err.err);
  if (zip == nullptr) {
    zip_source_free(src);
    return Fail(Errorf("not a readable zip archive: {}", err.Text()));
  }
  auto archive = std::unique_ptr<ZipArchive>(new ZipArchive(zip, bytes.size(), budget));
  if (const zip_int64_t n = zip_get_num_entries(zip, 0); n < 0 || static_cast<std::uint64_t>(n) > budget.max_entries) {
    return Fail(TooManyEntries(static_cast<std::uint64_t>(n), budget.max_entries));
  }
  return archive;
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
  // 1. Workbooks use the two methods every zip reader knows; anything else
  //    (bzip2, LZMA, zstd...) is refused before a decompressor runs on it.
  if (!(st.valid & ZIP_STAT_COMP_METHOD) || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
    return Fail(Errorf("zip entry {} uses compression method {}: only stored (0) and deflated (8) entries are read",
                       name, (st.valid & ZIP_STAT_COMP_METHOD) ? static_cast<int>(st.comp_method) : -1));
  }
  // 2. Sizes that cannot be right: more compressed bytes than the archive
  //    holds, or a stored entry whose two sizes differ.
  if (!(st.valid & ZIP_STAT_COMP_SIZE) || !(st.valid & ZIP_STAT_SIZE) || st.comp_size > size_ ||
      (st.comp_method == ZIP_CM_STORE && st.comp_size != st.size)) {
    return Fail(Errorf("zip entry {} declares impossible sizes ({} compressed, {} inflated)", name, st.comp_size,
                       st.size));
  }
  if (st.size > limit) {
    return Fail(LimitExceededError(fmt::format("zip entry {} declares {} bytes, beyond the limit of {}", name, st.size, limit)));
  }
  zip_file_t* file = zip_fopen_index(zip_, index, 0);
  if (file == nullptr) return Fail(Errorf("zip entry {}: {}", name, zip_strerror(zip_)));
  return std::unique_ptr<ZipEntryReader>(new ZipEntryReader(*this, file, std::move(name), limit, st.comp_size, st.size));
}

ZipEntryReader::~ZipEntryReader() { zip_fclose(file_); }

Result<std::size_t> ZipEntryReader::Read(const Context& ctx, std::span<char> out) {
  if (ctx.Done()) return Fail(ctx.Err());
  // The declared size may lie: count what actually comes out and stop one
  // byte past the limit.
  const std::uint64_t room = limit_ - std::min(read_, limit_);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), room + 1));
  const zip_int64_t n = zip_fread(file_, out.data(), want);
  if (n < 0) return Fail(Errorf("zip entry {} is damaged: {}", name_, zip_file_strerror(file_)));
  read_ += static_cast<std::uint64_t>(n);
  archive_.inflated_ += static_cast<std::uint64_t>(n);
  const ZipBudget& budget = archive_.budget_;
  if (read_ > limit_) {
    return Fail(LimitExceededError(fmt::format("zip entry {} inflates beyond {} bytes", name_, limit_)));
  }
  if (archive_.inflated_ > budget.max_total_bytes) {
    return Fail(LimitExceededError(fmt::format("the workbook inflates beyond {} bytes in all (at entry {})",
                                                   budget.max_total_bytes, name_)));
  }
  // Real parts, even sheets of repetitive markup, stay far below the ratio;
  // small ones are left alone, a zip bomb is stopped early.
  if (read_ > budget.ratio_min_bytes && read_ / std::max<std::uint64_t>(compressed_, 1) > budget.max_ratio) {
    return Fail(LimitExceededError(fmt::format("zip entry {} inflates more than {} times its compressed size of {} bytes",
                                                   name_, budget.max_ratio, compressed_)));
  }
  return static_cast<std::size_t>(n);
}

}  // namespace platform::xlsx::internal
