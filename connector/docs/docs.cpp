/*
 * Answers the one known instance name by searching the compiled-in files for doc.json on each
 * call.
 */
#include "connector/docs/docs.h"

#include "connector/docs/embedded_files.h"

namespace docs {

std::optional<std::string_view> ReadDoc(std::string_view instance_name) {
  if (instance_name != kInstanceName) return std::nullopt;
  for (const EmbeddedFile& file : EmbeddedFiles()) {
    if (file.name == "doc.json") return file.data;
  }
  return std::nullopt;
}

}  // namespace docs
