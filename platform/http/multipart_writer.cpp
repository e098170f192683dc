/*
 * Produces a multipart body piece by piece, handing each piece straight to the sink. Opening a
 * part writes the delimiter and the headers, and its content follows as raw bytes. The next
 * delimiter, or the closing one, supplies the line break that ends that content, so a part must be
 * opened before its content is written and closing comes last.
 */
#include "platform/http/multipart_writer.h"

#include <fmt/format.h>

#include <random>

namespace platform::http {

std::string EscapeFormName(std::string_view name) {
  std::string out;
  // A first estimate only: an escaped quote takes two characters and a CR or LF three, so the
  // string may still grow.
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '\\':
      case '"':
        out += '\\';
        out += c;
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string MultipartWriter::RandomBoundary() {
  std::random_device rd;
  std::string out;
  out.reserve(60);
  // The mask keeps one byte per draw and the zero padding makes it two digits, so 5 gives 05 and
  // the total stays 60.
  for (int i = 0; i < 30; ++i) out += fmt::format("{:02x}", rd() & 0xFF);
  return out;
}

MultipartWriter::MultipartWriter(Sink sink)
    : MultipartWriter(std::move(sink), RandomBoundary()) {}

MultipartWriter::MultipartWriter(Sink sink, std::string boundary)
    : sink_(std::move(sink)), boundary_(std::move(boundary)) {}

std::string MultipartWriter::FormDataContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

Error MultipartWriter::OpenPart(std::string_view headers) {
  // The first boundary opens the body; later ones end the previous part's
  // content with the CRLF that belongs to the delimiter.
  std::string bytes = fmt::format("{}--{}\r\n{}\r\n", first_part_ ? "" : "\r\n", boundary_, headers);
  first_part_ = false;
  return sink_(bytes);
}

Error MultipartWriter::CreateFormFile(std::string_view field, std::string_view filename) {
  return OpenPart(fmt::format(
      "Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n",
      EscapeFormName(field), EscapeFormName(filename)));
}

Error MultipartWriter::Write(std::string_view content) { return sink_(content); }

Error MultipartWriter::WriteField(std::string_view field, std::string_view value) {
  if (Error err = OpenPart(fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n",
                                       EscapeFormName(field)))) {
    return err;
  }
  return sink_(value);
}

Error MultipartWriter::Close() {
  // With no part opened the leading line break is left out, so boundary B gives just --B--.
  return sink_(fmt::format("{}--{}--\r\n", first_part_ ? "" : "\r\n", boundary_));
}

}  // namespace platform::http
