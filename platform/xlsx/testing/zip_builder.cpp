/*
 * Builds zip archives and small workbooks in memory for tests, aborting when libzip fails.
 * BuildMinimal turns a MinimalBook into named XML parts and passes them to BuildZip, which has
 * libzip write them to a memory buffer and reads the finished bytes back. StylesXml makes a text
 * fit for MinimalBook's styles; it escapes the format codes, whereas BuildMinimal inserts its
 * caller's XML as it stands.
 */
#include "platform/xlsx/testing/zip_builder.h"

#include <zip.h>

#include <cstdio>
#include <cstdlib>

namespace platform::xlsx::testing {
namespace {

// Since this never returns, callers need no clean-up or error path behind it. A null err prints as
// an empty text.
[[noreturn]] void Die(const char* what, zip_error_t* err) {
  std::fprintf(stderr, "zip_builder: %s: %s\n", what, err ? zip_error_strerror(err) : "");
  std::abort();
}

}  // namespace

std::string BuildZip(const std::vector<std::pair<std::string, std::string>>& files, bool store) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (out == nullptr) Die("source", &err);
  // Closing the archive releases its reference to the source; this extra one keeps the buffer
  // alive so that it can be read afterwards.
  zip_source_keep(out);
  zip_t* zip = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (zip == nullptr) Die("open", &err);
  for (const auto& [name, content] : files) {
    // The final 0 leaves ownership of the data with files. libzip reads it only in zip_close, so
    // the contents must stay in place until then.
    zip_source_t* src = zip_source_buffer(zip, content.data(), content.size(), 0);
    if (src == nullptr) Die("buffer", zip_get_error(zip));
    const zip_int64_t index = zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The archive takes over src only when the add succeeds.
      zip_source_free(src);
      Die("add", zip_get_error(zip));
    }
    if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(index),
                                 store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0) {
      Die("compression", zip_get_error(zip));
    }
  }
  // The entries are compressed and written here, so the buffer holds no archive before this call.
  if (zip_close(zip) != 0) Die("close", zip_get_error(zip));
  std::string bytes;
  if (zip_source_open(out) != 0) Die("reopen", zip_source_error(out));
  char buf[1 << 14];
  for (;;) {
    const zip_int64_t n = zip_source_read(out, buf, sizeof buf);
    if (n < 0) Die("read", zip_source_error(out));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  zip_source_close(out);
  // Gives up the reference taken by zip_source_keep.
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  // One pass over the input keeps the "&" of a replacement from being escaped again: "<" gives
  // "&lt;", not "&amp;lt;". Apostrophes stay as they are, so attribute values belong in double
  // quotes, as in StylesXml.
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string StylesXml(const std::vector<std::pair<int, std::string>>& num_fmts,
                      const std::vector<int>& xf_num_fmt_ids) {
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  if (!num_fmts.empty()) {
    xml += "<numFmts count=\"" + std::to_string(num_fmts.size()) + "\">";
    for (const auto& [id, code] : num_fmts) {
      xml += "<numFmt numFmtId=\"" + std::to_string(id) + "\" formatCode=\"" + XmlEscape(code) + "\"/>";
    }
    xml += "</numFmts>";
  }
  // The single entry that xfId="0" in the cell formats below refers to.
  xml += R"(<cellStyleXfs count="1"><xf numFmtId="0"/></cellStyleXfs>)";
  xml += "<cellXfs count=\"" + std::to_string(xf_num_fmt_ids.size()) + "\">";
  for (int id : xf_num_fmt_ids) {
    xml += id < 0 ? std::string("<xf/>") : "<xf numFmtId=\"" + std::to_string(id) + "\" xfId=\"0\"/>";
  }
  xml += "</cellXfs></styleSheet>";
  return xml;
}

std::string BuildMinimal(const MinimalBook& book) {
  const std::string ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  const std::string rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::vector<std::pair<std::string, std::string>> files;
  // No "_rels/.rels" is written, so the workbook part has to stand at this usual path, where
  // WorkbookImpl::Load looks by default.
  files.emplace_back("xl/workbook.xml",
                     "<workbook " + ns + " xmlns:r=\"" + rel_ns +
                         "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  rels += "<Relationship Id=\"rId1\" Type=\"" + rel_ns + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>";
  // The same test decides below whether the part itself is written, so the relationship and its
  // part come and go together.
  if (!book.shared_strings.empty()) {
    rels += "<Relationship Id=\"rId2\" Type=\"" + rel_ns + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
  }
  if (!book.styles.empty()) {
    rels += "<Relationship Id=\"rId3\" Type=\"" + rel_ns + "/styles\" Target=\"styles.xml\"/>";
  }
  rels += "</Relationships>";
  files.emplace_back("xl/_rels/workbook.xml.rels", rels);
  files.emplace_back("xl/worksheets/sheet1.xml", "<worksheet " + ns + ">" + book.sheet_prefix +
                                                     "<sheetData>" + book.sheet_data +
                                                     "</sheetData></worksheet>");
  if (!book.shared_strings.empty()) {
    std::string sst = "<sst " + ns + ">";
    for (const auto& si : book.shared_strings) sst += "<si>" + si + "</si>";
    sst += "</sst>";
    files.emplace_back("xl/sharedStrings.xml", sst);
  }
  if (!book.styles.empty()) files.emplace_back("xl/styles.xml", book.styles);
  return BuildZip(files);
}

}  // namespace platform::xlsx::testing
