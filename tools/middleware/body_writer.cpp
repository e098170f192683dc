#include "tools/middleware/body_writer.h"

namespace tools::middleware {

platform::Error BodyWriter::Write(std::string_view data) {
  buffer_.append(data);
  if (platform::Error err = target().Write(data)) {
    return platform::Wrap(std::move(err), "tools module BodyWriter Write Write failed");
  }
  return {};
}

}  // namespace tools::middleware
