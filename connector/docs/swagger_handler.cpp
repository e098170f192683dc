/*
 * Serves the API browser from memory. The handler takes the part of the path matched by the
 * wildcard, drops its leading slash and decides in order: an empty name redirects, doc.json goes
 * through ReadDoc, and other names are looked up among the embedded files. The order matters,
 * because doc.json is itself an embedded file and a plain lookup would serve it whatever the
 * instance name.
 */
#include "connector/docs/swagger_handler.h"

#include <utility>

#include "connector/docs/embedded_files.h"

namespace docs {
namespace {

using platform::http::RequestContext;

constexpr std::string_view kIndexName = "index.html";
constexpr std::string_view kDocName = "doc.json";

// The content type of a compiled-in file by the extension of its name. The
// licence texts (LICENSE, NOTICE, *.txt) are plain text.
std::string_view ContentType(std::string_view name) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {".js", "application/javascript"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
  };
  // Only the end of the name counts: "swagger-ui-bundle.js.LICENSE.txt" contains ".js" but ends in
  // ".txt", so it falls through to plain text.
  for (const Type& t : kTypes) {
    if (name.ends_with(t.extension)) return t.content_type;
  }
  return "text/plain; charset=utf-8";
}

const EmbeddedFile* FindFile(std::string_view name) {
  for (const EmbeddedFile& file : EmbeddedFiles()) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

}  // namespace

platform::http::HandlerFunc SwaggerHandler(SwaggerOptions options) {
  return [instance = std::move(options.instance_name)](RequestContext& c) {
    // The wildcard holds the rest of the path with its leading "/".
    const std::string_view rest = c.Param("any");
    // substr(1) throws std::out_of_range on an empty view, hence the check.
    const std::string_view name = rest.empty() ? rest : rest.substr(1);

    if (name.empty()) {
      const std::string_view path = c.request.path;
      // Cutting the wildcard part off the path leaves the mount prefix, so the handler need not
      // know where it is mounted: "/swagger/" less "/" gives "/swagger", and the target becomes
      // "/swagger/index.html".
      std::string location(path.substr(0, path.size() - rest.size()));
      location += '/';
      location += kIndexName;
      c.writer.Header().Set("Location", location);
      c.Status(301);
      return;
    }

    if (name == kDocName) {
      std::optional<std::string_view> doc = ReadDoc(instance);
      if (!doc) {
        c.AbortWithStatus(500);
        return;
      }
      c.Data(200, ContentType(kDocName), *doc);
      return;
    }

    const EmbeddedFile* file = FindFile(name);
    if (file == nullptr) {
      c.Data(404, "text/plain", "404 page not found");
      return;
    }
    c.Data(200, ContentType(file->name), file->data);
  };
}

}  // namespace docs
