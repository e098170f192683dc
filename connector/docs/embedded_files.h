#pragma once

// The files compiled into the program for the API browser. EmbeddedFiles()
// is generated at build time (embed_files() in cmake/EmbedFiles.cmake); the
// bytes are part of the binary, so nothing is read from disk at run time.

#include <span>
#include <string_view>

namespace docs {

// One compiled-in file: its name under /swagger/ and its bytes. The bytes
// live as long as the program.
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// The browser page and its initializer, swagger-ui's script, style sheet,
// icons and licence texts, and "doc.json", the service's API description.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace docs
