#include "tools/middleware/body_writer.h"

namespace tools::middleware {

void BodyWriter::Capture(std::string_view data) {
  if (truncated_) return;
  if (data.size() <= limit_ - kept_) {
    buffer_.append(data);
    kept_ += data.size();
    return;
  }
  // Cut at the limit, backing off to the start of a UTF-8 sequence so the
  // line never ends in half a character.
  std::size_t take = limit_ - kept_;
  std::size_t back = 0;
  while (back < 3 && take > back && (static_cast<unsigned char>(data[take - back]) & 0xC0) == 0x80) {
    ++back;
  }
  if ((static_cast<unsigned char>(data[take - back]) & 0xC0) == 0x80) back = 0;  // not UTF-8 anyway
  take -= back;
  buffer_.append(data.substr(0, take));
  buffer_.append(kTruncatedMarker);
  kept_ += take;
  truncated_ = true;
}

platform::Error BodyWriter::Write(std::string_view data) {
  Capture(data);
  if (platform::Error err = target().Write(data)) {
    return platform::Wrap(std::move(err), "tools module BodyWriter Write Write failed");
  }
  return {};
}

}  // namespace tools::middleware
