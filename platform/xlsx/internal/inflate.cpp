/*
 * Turns one zip entry's bytes into its contents piece by piece, through a copier for stored data
 * and a zlib or ISA-L decoder for deflated data. NewInflater picks the implementation; the caller
 * then repeats Read until it returns 0 and compares crc() afterwards. Each object keeps its
 * position and checksum between reads and only views the input, so those bytes must outlive it.
 */
#include "platform/xlsx/internal/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#ifdef R7_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace platform::xlsx::internal {
namespace {

// Both decoders fail with the same texts, so that a damaged entry reads the
// same whichever the build has.
Error InvalidStream() { return Error::New("the deflate stream is invalid"); }
Error CutShort() { return Error::New("the compressed data ends before the deflate stream does"); }

// The decoders take 32-bit lengths: longer spans go in pieces.
constexpr std::size_t kMaxStep = 1u << 30;

class StoredCopier final : public Inflater {
 public:
  explicit StoredCopier(std::string_view data) : data_(data) {}
  Result<std::size_t> Read(std::span<char> out) override {
    // At the end of the data this is 0, which is how Read reports the end.
    const std::size_t n = std::min(out.size(), data_.size() - at_);
    std::memcpy(out.data(), data_.data() + at_, n);
    crc_ = static_cast<std::uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(out.data()), n));
    at_ += n;
    return n;
  }
  std::uint32_t crc() const override { return crc_; }

 private:
  const std::string_view data_;
  std::size_t at_ = 0;
  std::uint32_t crc_ = 0;
};

class ZlibInflater final : public Inflater {
 public:
  explicit ZlibInflater(std::string_view data) : data_(data) {
    // Zeroed allocator fields make zlib use its own allocation functions, and the zeroed input
    // fields let the first Read supply the data.
    std::memset(&zs_, 0, sizeof zs_);
    // A constructor has no result to return, so a failed start is remembered in ok_ and reported
    // by Read.
    ok_ = inflateInit2(&zs_, -MAX_WBITS) == Z_OK;  // raw deflate, as zip stores it
  }
  ~ZlibInflater() override {
    if (ok_) inflateEnd(&zs_);
  }

  Result<std::size_t> Read(std::span<char> out) override {
    if (!ok_) return Fail(Error::New("zlib could not start an inflate stream"));
    std::size_t produced = 0;
    // An empty out skips the loop and yields 0, so 0 means the end only when out has room.
    while (!done_ && produced < out.size()) {
      // New input is attached only once the last piece is used up. fed_ counts bytes handed over,
      // not bytes decoded: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
      if (zs_.avail_in == 0 && fed_ < data_.size()) {
        const std::size_t n = std::min(data_.size() - fed_, kMaxStep);
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data_.data() + fed_));
        zs_.avail_in = static_cast<uInt>(n);
        fed_ += n;
      }
      const std::size_t room = std::min(out.size() - produced, kMaxStep);
      Bytef* const at = reinterpret_cast<Bytef*>(out.data() + produced);
      zs_.next_out = at;
      zs_.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const std::size_t got = room - zs_.avail_out;
      // The checksum covers just the bytes this call wrote. crc32_z takes a size_t length, unlike
      // the 32-bit counters of z_stream.
      crc_ = static_cast<std::uint32_t>(crc32_z(crc_, at, got));
      produced += got;
      if (rc == Z_STREAM_END) {
        // Input left after the end of the stream is ignored, and later reads return 0.
        done_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(InvalidStream());
      } else if (got == 0 && zs_.avail_in == 0 && fed_ == data_.size()) {
        // If 40 bytes were decoded before the input ran out, this read returns 40; the next one
        // produces nothing and fails.
        if (produced > 0) break;  // the failure comes with the next read
        return Fail(CutShort());
      }
    }
    return produced;
  }
  std::uint32_t crc() const override { return crc_; }

 private:
  const std::string_view data_;
  z_stream zs_;
  bool ok_ = false;
  bool done_ = false;
  std::size_t fed_ = 0;
  std::uint32_t crc_ = 0;
};

#ifdef R7_HAVE_ISAL
class IsalInflater final : public Inflater {
 public:
  explicit IsalInflater(std::string_view data) : data_(data) {
    isal_inflate_init(&st_);
    // In this mode ISA-L updates the checksum itself, so Read has no separate CRC step and crc()
    // reads it from the state.
    st_.crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, keeping the CRC-32 that zip uses
  }

  Result<std::size_t> Read(std::span<char> out) override {
    std::size_t produced = 0;
    while (!done_ && produced < out.size()) {
      if (st_.avail_in == 0 && fed_ < data_.size()) {
        const std::size_t n = std::min(data_.size() - fed_, kMaxStep);
        st_.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(data_.data() + fed_));
        st_.avail_in = static_cast<std::uint32_t>(n);
        fed_ += n;
      }
      const std::size_t room = std::min(out.size() - produced, kMaxStep);
      st_.next_out = reinterpret_cast<std::uint8_t*>(out.data() + produced);
      st_.avail_out = static_cast<std::uint32_t>(room);
      const int rc = isal_inflate(&st_);
      const std::size_t got = room - st_.avail_out;
      produced += got;
      // Negative codes alone mean damage; running out of input is not negative and is handled
      // below.
      if (rc < 0) return Fail(InvalidStream());
      // The end of the stream shows in the block state, not in the return code.
      if (st_.block_state == ISAL_BLOCK_FINISH) {
        done_ = true;
      } else if (got == 0 && st_.avail_in == 0 && fed_ == data_.size()) {
        if (produced > 0) break;  // the failure comes with the next read
        return Fail(CutShort());
      }
    }
    return produced;
  }
  std::uint32_t crc() const override { return st_.crc; }

 private:
  const std::string_view data_;
  inflate_state st_;
  bool done_ = false;
  std::size_t fed_ = 0;
};
#endif

}  // namespace

bool IsalAvailable() {
#ifdef R7_HAVE_ISAL
  return true;
#else
  return false;
#endif
}

std::unique_ptr<Inflater> NewInflater(std::string_view data, bool deflated, InflateEngine engine) {
  if (!deflated) return std::make_unique<StoredCopier>(data);
#ifdef R7_HAVE_ISAL
  // kBest and kIsal both lead here. In a build without ISA-L, every engine value ends at zlib,
  // kIsal included.
  if (engine != InflateEngine::kZlib) return std::make_unique<IsalInflater>(data);
#else
  (void)engine;
#endif
  return std::make_unique<ZlibInflater>(data);
}

}  // namespace platform::xlsx::internal
