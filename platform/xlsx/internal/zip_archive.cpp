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

// What the archive's end record declares (its zip64 form when the classic
// one says "see zip64"): the number of entries and where the central
// directory begins, or nullopt when there is no end record to read; libzip
// then reports what is wrong.
struct EndRecord {
  std::uint64_t entries = 0;
  std::uint64_t directory = 0;
};
std::optional<EndRecord> ReadEndRecord(std::string_view bytes) {
  constexpr std::size_t kEndSize = 22;  // the end record without its comment
  if (bytes.size() < kEndSize) return std::nullopt;
  const std::size_t lowest = bytes.size() - kEndSize - std::min<std::size_t>(bytes.size() - kEndSize, 0xFFFF);
  for (std::size_t at = bytes.size() - kEndSize + 1; at-- > lowest;) {
    if (bytes.compare(at, 4, "PK\x05\x06") != 0) continue;
    const EndRecord classic{LittleEndian(bytes, at + 10, 2), LittleEndian(bytes, at + 16, 4)};
    if ((classic.entries != 0xFFFF && classic.directory != 0xFFFFFFFF) || at < 20 ||
        bytes.compare(at - 20, 4, "PK\x06\x07") != 0) {
      return classic;
    }
    const std::uint64_t end64 = LittleEndian(bytes, at - 20 + 8, 8);
    if (bytes.size() < 56 || end64 > bytes.size() - 56 || bytes.compare(end64, 4, "PK\x06\x06") != 0) return classic;
    return EndRecord{LittleEndian(bytes, end64 + 32, 8), LittleEndian(bytes, end64 + 48, 8)};
  }
  return std::nullopt;
}

Error TooManyEntries(std::uint64_t entries, std::uint64_t max) {
  return LimitExceededError(fmt::format("the zip archive holds {} entries, more than the {} a workbook may have",
                                            entries, max));
}

}  // namespace

Result<std::unique_ptr<ZipArchive>> ZipArchive::Open(std::string_view bytes, ZipBudget budget,
                                                     InflateEngine engine) {
  // libzip reads the whole central directory when it opens an archive: a
  // million tiny entries cost seconds and hundreds of megabytes before any
  // check of ours could run.
  if (auto end = ReadEndRecord(bytes); end && end->entries > budget.max_entries) {
    return Fail(TooManyEntries(end->entries, budget.max_entries));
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
  if (engine == InflateEngine::kIsal && !IsalAvailable()) engine = InflateEngine::kZlib;
  auto archive = std::unique_ptr<ZipArchive>(new ZipArchive(zip, bytes, budget, engine));
  if (const zip_int64_t n = zip_get_num_entries(zip, 0); n < 0 || static_cast<std::uint64_t>(n) > budget.max_entries) {
    return Fail(TooManyEntries(static_cast<std::uint64_t>(n), budget.max_entries));
  }
  archive->IndexLocalHeaders();
  return archive;
}

void ZipArchive::IndexLocalHeaders() {
  // libzip numbers the entries in the order of the central directory; its
  // records give each entry's local header (in the zip64 extra field when
  // the classic one is full).
  const auto end = ReadEndRecord(bytes_);
  if (!end) return;
  std::vector<DirectoryEntry> entries;
  std::uint64_t at = end->directory;
  for (std::uint64_t i = 0; i < end->entries; ++i) {
    if (at > size_ || size_ - at < 46 || bytes_.compare(at, 4, "PK\x01\x02") != 0) return;
    const std::uint64_t name_size = LittleEndian(bytes_, at + 28, 2);
    const std::uint64_t extra_size = LittleEndian(bytes_, at + 30, 2);
    const std::uint64_t comment_size = LittleEndian(bytes_, at + 32, 2);
    if (size_ - at - 46 < name_size + extra_size + comment_size) return;
    DirectoryEntry entry{LittleEndian(bytes_, at + 42, 4), bytes_.substr(at + 46, name_size)};
    if (entry.local_header == 0xFFFFFFFF) {
      // The zip64 field holds, in order, whichever of the inflated size,
      // the compressed size and the offset are full in the record.
      std::uint64_t skip = (LittleEndian(bytes_, at + 24, 4) == 0xFFFFFFFF ? 8 : 0) +
                           (LittleEndian(bytes_, at + 20, 4) == 0xFFFFFFFF ? 8 : 0);
      const std::string_view extra = bytes_.substr(at + 46 + name_size, extra_size);
      for (std::size_t x = 0; x + 4 <= extra.size();) {
        const std::uint64_t id = LittleEndian(extra, x, 2), size = LittleEndian(extra, x + 2, 2);
        if (x + 4 + size > extra.size()) break;
        if (id == 0x0001 && skip + 8 <= size) entry.local_header = LittleEndian(extra, x + 4 + skip, 8);
        x += 4 + size;
      }
    }
    entries.push_back(entry);
    at += 46 + name_size + extra_size + comment_size;
  }
  directory_ = std::move(entries);
}

std::optional<std::string_view> ZipArchive::EntryData(std::uint64_t index, std::string_view raw_name,
                                                      std::uint64_t compressed) const {
  if (index >= directory_.size() || directory_[index].raw_name != raw_name) return std::nullopt;
  const std::uint64_t header = directory_[index].local_header;
  if (header > size_ || size_ - header < 30 || bytes_.compare(header, 4, "PK\x03\x04") != 0) return std::nullopt;
  const std::uint64_t data = header + 30 + LittleEndian(bytes_, header + 26, 2) + LittleEndian(bytes_, header + 28, 2);
  if (data > size_ || size_ - data < compressed) return std::nullopt;
  return bytes_.substr(data, compressed);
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
  const char* raw_name = zip_get_name(zip_, index, ZIP_FL_ENC_RAW);
  const auto data = EntryData(index, raw_name != nullptr ? raw_name : "", st.comp_size);
  if (!data || !(st.valid & ZIP_STAT_CRC)) {
    return Fail(Errorf("zip entry {} is damaged: its data is not where the archive's directory says", name));
  }
  return std::unique_ptr<ZipEntryReader>(new ZipEntryReader(
      *this, NewInflater(*data, st.comp_method == ZIP_CM_DEFLATE, engine_), std::move(name), limit, st.comp_size,
      st.size, st.crc));
}

Error ZipEntryReader::Damaged(std::string_view why) const {
  return Errorf("zip entry {} is damaged: {}", name_, why);
}

void ZipEntryReader::StartPrefetch(std::size_t block_size, std::size_t block_count) {
  if (prefetch_) return;
  // The reader's contexts govern its waits; the inflating itself is
  // bounded by the blocks.
  prefetch_ = std::make_unique<BlockPrefetcher>(
      [this](std::span<char> out) { return Inflate(Background(), out); }, block_size, block_count);
}

Result<std::size_t> ZipEntryReader::Read(const Context& ctx, std::span<char> out) {
  if (prefetch_) return prefetch_->Read(ctx, out);
  return Inflate(ctx, out);
}

Result<std::size_t> ZipEntryReader::Inflate(const Context& ctx, std::span<char> out) {
  if (ctx.Done()) return Fail(ctx.Err());
  // The declared size may lie: count what actually comes out and stop one
  // byte past the limit.
  const std::uint64_t room = limit_ - std::min(read_, limit_);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), room + 1));
  if (want == 0) return 0;
  auto inflated = inflater_->Read(out.first(want));
  if (!inflated) return Fail(Damaged(inflated.error().Text()));
  const std::uint64_t n = *inflated;
  if (n == 0) {
    // The end: what came out must be what the directory promised.
    if (!checked_) {
      if (read_ != declared_) {
        return Fail(Damaged(fmt::format("it inflates to {} bytes, not the {} it declares", read_, declared_)));
      }
      if (inflater_->crc() != crc_) return Fail(Damaged("its CRC-32 does not match"));
      checked_ = true;
    }
    return 0;
  }
  read_ += n;
  archive_.inflated_.fetch_add(n, std::memory_order_relaxed);
  const ZipBudget& budget = archive_.budget_;
  if (read_ > limit_) {
    return Fail(LimitExceededError(fmt::format("zip entry {} inflates beyond {} bytes", name_, limit_)));
  }
  if (archive_.inflated_.load(std::memory_order_relaxed) > budget.max_total_bytes) {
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
