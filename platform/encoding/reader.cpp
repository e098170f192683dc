#include "platform/encoding/reader.h"

#include <cstring>
#include <vector>

namespace platform::encoding {
namespace {

// Input bytes read from the inner reader at a time.
constexpr std::size_t kInputBuffer = 64 * 1024;

class DecodingReader final : public io::Reader {
 public:
  DecodingReader(io::Reader& inner, std::unique_ptr<Decoder> decoder)
      : inner_(inner), decoder_(std::move(decoder)), in_(kInputBuffer) {}

  Result<std::size_t> Read(const Context& ctx, std::span<char> out) override {
    while (true) {
      if (in_pos_ == in_end_ && !inner_ended_) {
        in_pos_ = in_end_ = 0;
        if (Error err = Fill(ctx)) return Fail(err);
      }
      const auto r = decoder_->Decode(std::span<const char>(in_.data() + in_pos_, in_end_ - in_pos_),
                                      out, inner_ended_);
      in_pos_ += r.consumed;
      if (r.produced > 0) return r.produced;
      if (inner_ended_) return 0;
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

 private:
  // Reads more input behind in_end_.
  Error Fill(const Context& ctx) {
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
};

}  // namespace

std::unique_ptr<io::Reader> NewDecodingReader(io::Reader& inner, std::string_view charset) {
  auto decoder = NewDecoder(charset);
  if (!decoder) return nullptr;
  return std::make_unique<DecodingReader>(inner, std::move(decoder));
}

}  // namespace platform::encoding
