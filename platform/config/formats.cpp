/*
 * Routes content to the parser for its format name and gives errors a common shape. ParseConfig
 * checks the name, then calls Dispatch, then puts its own prefix before the parser's error. The
 * name check must come first, because Dispatch sends unmatched names to the HCL parser.
 */
#include "platform/config/formats.h"

#include <array>

#include "platform/config/internal/parsers.h"
#include "platform/json/value.h"
#include "platform/strings/quote.h"

namespace platform::config {
namespace {

// Keep in step with Dispatch: a name added only here would be parsed as HCL.
constexpr std::array<std::string_view, 12> kFormats = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars", "dotenv", "env", "ini"};

Result<Value> ParseJSON(std::string_view content) {
  Result<Value> doc = json::Parse(content);
  if (!doc) return Fail(Wrap(doc.error(), "json"));
  // A document like `[1]` is well-formed JSON but has no keys to decode, so it is refused here;
  // ParseConfig then reports "While parsing config: json: the document is not an object".
  if (doc->kind() != Kind::kObject) return Fail(Error::New("json: the document is not an object"));
  return doc;
}

Result<Value> Dispatch(std::string_view format, std::string_view content) {
  if (format == "json") return ParseJSON(content);
  if (format == "yaml" || format == "yml") return internal::ParseYAML(content);
  if (format == "toml") return internal::ParseTOML(content);
  if (format == "ini") return internal::ParseINI(content);
  if (format == "properties" || format == "props" || format == "prop") {
    return internal::ParseProperties(content);
  }
  if (format == "env" || format == "dotenv") return internal::ParseDotenv(content);
  return internal::ParseHCL(content);  // hcl, tfvars
}

}  // namespace

bool IsSupportedFormat(std::string_view format) {
  for (std::string_view f : kFormats) {
    if (f == format) return true;
  }
  return false;
}

Error UnsupportedConfigType(std::string_view format) {
  return Error::New("Unsupported Config Type " + strings::Quote(format));
}

Result<Value> ParseConfig(std::string_view format, std::string_view content) {
  if (!IsSupportedFormat(format)) return Fail(UnsupportedConfigType(format));
  Result<Value> tree = Dispatch(format, content);
  if (!tree) return Fail(Wrap(tree.error(), "While parsing config"));
  return tree;
}

}  // namespace platform::config
