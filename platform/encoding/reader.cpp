#include "platform/encoding/reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform::encoding {
namespace {

// Input bytes read from the inner reader at a time.
constexpr std::size_t kInputBuffer = 64 * 1024;
// Decoded bytes held for callers whose output is smaller than a decoder
// needs to make progress.
constexpr std::size_t kSpillBuffer = 64;
static_assert(kSpillBuffer >= Decoder::kMinOutput);

// The decoder failed to use a full input buffer: a fault of the decoder,
// reported rather than taken for the end of the data.
const Error ErrNoProgress = Error::New("encoding: the decoder made no progress");

class DecodingReader final : public io::Reader {
 public:
  DecodingReader(io::Reader& inner, std::unique_ptr<Decoder> decoder)
      : inner_(inner), decoder_(std::move(decoder)), in_(kInputBuffer) {}

  // Any output size works: one below Decoder::kMinOutput is served from a
  // small spill buffer, so that 0 is returned only at the end of the data
  // (or for an empty out).
  Result<std::size_t> Read(const Context& ctx, std::span<char> out) override {
    if (out.empty()) return std::size_t{0};
    if (spill_pos_ == spill_end_ && out.size() >= Decoder::kMinOutput) return Decode(ctx, out);
    if (spill_pos_ == spill_end_) {
      auto n = Decode(ctx, std::span<char>(spill_, kSpillBuffer));
      if (!n) return n;
      spill_pos_ = 0;
      spill_end_ = *n;
    }
    const std::size_t n = std::min(out.size(), spill_end_ - spill_pos_);
    std::memcpy(out.data(), spill_ + spill_pos_, n);
    spill_pos_ += n;
    return n;
  }

 private:
  // Decodes into out (at least Decoder::kMinOutput bytes); 0 only at the
  // end of the data.
  Result<std::size_t> Decode(const Context& ctx, std::span<char> out) {
    while (true) {
      if (in_pos_ == in_end_ && !inner_ended_) {
        in_pos_ = in_end_ = 0;
        if (Error err = Fill(ctx)) return Fail(err);
      }
      const auto r = decoder_->Decode(std::span<const char>(in_.data() + in_pos_, in_end_ - in_pos_),
                                      out, inner_ended_);
      in_pos_ += r.consumed;
      if (r.produced > 0) return r.produced;
      if (inner_ended_) return std::size_t{0};
      if (r.consumed == 0) {
        // Half a character is left: keep it and read more behind it.
        const std::size_t left = in_end_ - in_pos_;
        std::memmove(in_.data(), in_.data() + in_pos_, left);
        in_pos_ = 0;
        in_end_ = left;
        if (Error err = Fill(ctx)) return Fail(err);
      }
    }
  }

  // Reads more input behind in_end_. The input buffer always has room here
  // (a decoder leaves less than one character unconsumed); were it full,
  // reading into no room would return 0 and look like the end of the data.
  Error Fill(const Context& ctx) {
    if (in_end_ == in_.size()) return ErrNoProgress;
    auto n = inner_.Read(ctx, std::span<char>(in_.data() + in_end_, in_.size() - in_end_));
    if (!n) return n.error();
    if (*n == 0) inner_ended_ = true;
    in_end_ += *n;
    return {};
  }

  io::Reader& inner_;
  std::unique_ptr<Decoder> decoder_;
  std::vector<char> in_;
  std::size_t in_pos_ = 0, in_end_ = 0;
  bool inner_ended_ = false;
  // spill_[spill_pos_, spill_end_): decoded text not yet handed out.
  char spill_[kSpillBuffer];
  std::size_t spill_pos_ = 0, spill_end_ = 0;
};

}  // namespace

std::unique_ptr<io::Reader> NewDecodingReader(io::Reader& inner, std::string_view charset) {
  auto decoder = NewDecoder(charset);
  if (!decoder) return nullptr;
  return std::make_unique<DecodingReader>(inner, std::move(decoder));
}

}  // namespace platform::encoding
