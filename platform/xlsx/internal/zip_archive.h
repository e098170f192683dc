#pragma once

// ZipArchive: a read-only view of a zip archive held in memory (libzip reads
// its directory over the caller's bytes, not copied), and ZipEntryReader,
// the inflated stream of one entry under the workbook's budget: a ceiling
// per entry, a ceiling on everything the archive inflates, and a ceiling on
// the compression ratio. Entries are decoded in place from the archive's
// bytes (inflate.h), and checked against their CRC-32 and size at the end.
// Not thread-safe; owned by one workbook (a reader's prefetch runs on the
// inflate thread, behind the reader).

#include <zip.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/xlsx/internal/inflate.h"
#include "platform/xlsx/internal/prefetch.h"

namespace platform::xlsx::internal {

class ZipEntryReader;

// What an archive may cost; see Options in workbook.h for each meaning.
struct ZipBudget {
  std::uint64_t max_entries = 0;
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_ratio = 0;
  std::uint64_t ratio_min_bytes = 0;
};

class ZipArchive {
 public:
  // Opens the archive in bytes, which must outlive the archive and every
  // reader of its entries. Fails when bytes are not a zip archive, and with
  // a LimitExceeded failure when it holds more than budget.max_entries entries
  // (counted from the archive's end record before libzip reads the
  // directory).
  // engine picks the deflate decoder (tests compare them).
  [[nodiscard]] static Result<std::unique_ptr<ZipArchive>> Open(std::string_view bytes, ZipBudget budget,
                                                                InflateEngine engine = InflateEngine::kBest);

  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive();

  // The index of the entry named name (letter case ignored, a leading "/"
  // dropped), or nullopt.
  std::optional<std::uint64_t> Find(std::string_view name) const;
  // The stream of entry index; it may yield at most `limit` bytes, more
  // fails with a LimitExceeded failure. Fails for an encrypted entry, for one
  // compressed by a method other than stored (0) or deflated (8), for sizes
  // that cannot be right, and for one whose data cannot be found.
  [[nodiscard]] Result<std::unique_ptr<ZipEntryReader>> OpenEntry(std::uint64_t index,
                                                                  std::uint64_t limit) const;

 private:
  friend class ZipEntryReader;
  ZipArchive(zip_t* zip, std::string_view bytes, ZipBudget budget, InflateEngine engine)
      : zip_(zip), bytes_(bytes), size_(bytes.size()), budget_(budget), engine_(engine) {}

  // Where the local header of each entry lies, by index, from the central
  // directory; empty when the directory could not be read here.
  void IndexLocalHeaders();
  // The compressed data of entry index (named raw_name in the directory),
  // compressed bytes long; nullopt when it is not where the archive says.
  std::optional<std::string_view> EntryData(std::uint64_t index, std::string_view raw_name,
                                            std::uint64_t compressed) const;

  zip_t* const zip_;
  const std::string_view bytes_;
  const std::uint64_t size_;  // of the archive's bytes
  const ZipBudget budget_;
  const InflateEngine engine_;
  struct DirectoryEntry {
    std::uint64_t local_header = 0;
    std::string_view raw_name;
  };
  std::vector<DirectoryEntry> directory_;
  // By every reader so far; a prefetching reader counts on the inflate
  // thread.
  mutable std::atomic<std::uint64_t> inflated_ = 0;
};

class ZipEntryReader {
 public:
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;
  ~ZipEntryReader() = default;

  // Inflates up to out.size() bytes into out; 0 at the end of the entry.
  // Fails with ctx's error once ctx is done; on damaged data (bad deflate
  // stream, CRC mismatch); with a LimitExceeded failure when the entry yields more
  // than its limit, the archive more than its total, or the entry more than
  // the ratio allows over its compressed size.
  [[nodiscard]] Result<std::size_t> Read(const Context& ctx, std::span<char> out);
  // From now on the entry is inflated on the inflate thread, ahead of Read,
  // into block_count blocks of block_size bytes. Read gives the same bytes
  // and failures in the same order, and its waits end with its context;
  // the inflate thread stops once the blocks are full (a reader that
  // stopped reading holds it up no further) and when the reader goes.
  void StartPrefetch(std::size_t block_size, std::size_t block_count);
  const std::string& name() const { return name_; }
  // The inflated size the archive declares: a hint for sizing buffers, not
  // to be trusted.
  std::uint64_t declared_size() const { return declared_; }

 private:
  friend class ZipArchive;
  ZipEntryReader(const ZipArchive& archive, std::unique_ptr<Inflater> inflater, std::string name,
                 std::uint64_t limit, std::uint64_t compressed, std::uint64_t declared, std::uint32_t crc)
      : archive_(archive),
        inflater_(std::move(inflater)),
        name_(std::move(name)),
        limit_(limit),
        compressed_(compressed),
        declared_(declared),
        crc_(crc) {}

  // Read without the prefetch.
  Result<std::size_t> Inflate(const Context& ctx, std::span<char> out);
  Error Damaged(std::string_view why) const;

  const ZipArchive& archive_;
  const std::unique_ptr<Inflater> inflater_;
  const std::string name_;
  const std::uint64_t limit_;
  const std::uint64_t compressed_;  // the entry's compressed size
  const std::uint64_t declared_;    // and its declared inflated size
  const std::uint32_t crc_;         // and CRC-32
  std::uint64_t read_ = 0;
  bool checked_ = false;  // the end was reached and checked
  // Last: it goes first, stopping the inflate thread's use of the rest.
  std::unique_ptr<BlockPrefetcher> prefetch_;
};

}  // namespace platform::xlsx::internal
