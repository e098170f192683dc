/*
 * Passes the entry's formatted line to the writer; a formatting error prevents the write.
 */
#include "platform/log/writer_hook.h"

#include "platform/log/entry.h"

namespace platform::log {

platform::Error WriterHook::Fire(Entry& entry) {
  auto line = entry.Line();
  if (!line) return line.error();
  return writer_->Write(**line);
}

}  // namespace platform::log
