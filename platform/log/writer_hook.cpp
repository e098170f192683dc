#include "platform/log/writer_hook.h"

#include "platform/log/entry.h"

namespace platform::log {

platform::Error WriterHook::Fire(Entry& entry) {
  Result<std::string> line = entry.Bytes();
  if (!line) return line.error();
  return writer_->Write(*line);
}

}  // namespace platform::log
