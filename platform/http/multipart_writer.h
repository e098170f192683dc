#pragma once

// MultipartWriter: writes a multipart/form-data body (RFC 7578) into a sink
// as it goes, so that a file part is never held whole:
//
//   MultipartWriter mw([&](std::string_view bytes) { return pipe->Write(ctx, bytes); });
//   TRY(mw.CreateFormFile("file", "report.csv"), "...");
//   ... mw.Write(piece) for each piece of the file ...
//   TRY(mw.WriteField("ttl", "60"), "...");
//   TRY(mw.Close(), "...");
//   request.SetContentType(mw.FormDataContentType());
//
// Each call writes its bytes through the sink at once and returns the
// sink's error. Not thread-safe; owned by the task that writes the body.

#include <functional>
#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace platform::http {

class MultipartWriter {
 public:
  using Sink = std::function<Error(std::string_view bytes)>;

  // A writer with a random boundary of 60 hex digits.
  explicit MultipartWriter(Sink sink);
  // A writer with the given boundary (1 to 70 characters that RFC 2046
  // allows; the caller's promise).
  MultipartWriter(Sink sink, std::string boundary);

  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=<boundary>".
  std::string FormDataContentType() const;

  // Starts a file part: the field name, the file name and the content type
  // "application/octet-stream". Backslashes and double quotes in both names
  // are escaped with a backslash; a CR or LF is written as %0D or %0A, so
  // that a name cannot add header lines to the part.
  [[nodiscard]] Error CreateFormFile(std::string_view field, std::string_view filename);
  // Writes content of the current part.
  [[nodiscard]] Error Write(std::string_view content);
  // Writes a whole text part.
  [[nodiscard]] Error WriteField(std::string_view field, std::string_view value);
  // Writes the final boundary; nothing may be written afterwards.
  [[nodiscard]] Error Close();

  // A random boundary: 30 random bytes in hex.
  static std::string RandomBoundary();

 private:
  // Writes the boundary line and the headers that open a part.
  Error OpenPart(std::string_view headers);

  Sink sink_;
  const std::string boundary_;
  bool first_part_ = true;
};

// name as a quoted-string parameter value of a part header (without the
// quotes): `\` and `"` escaped with a backslash, CR and LF as %0D and %0A.
std::string EscapeFormName(std::string_view name);

}  // namespace platform::http
