#pragma once

// DataType: a list of rows, the payload of the row stream and of get-rows.
// It is absent (written null) until rows are given or Empty() is asked for.
//
// Writing it has a rule of its own: when the rows hold a 64-bit float that
// JSON cannot express (NaN, an infinity), every such entry of a row is set to
// null in the rows themselves and the list is written again. So a DataType is
// written from a mutable value, and the caller sees the nulls afterwards.
// Floats nested deeper than a row's own entries and 32-bit floats are left
// alone; they make the writing fail.
//
// A list may instead hold its rows already written: file readers write each
// row's JSON object as they read it (see AppendEncoded), so that a field's
// bytes are copied once on their way to the client. A list holds its rows in
// one form or the other, never both.
//
// Not thread-safe.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.h"
#include "platform/json/bind.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "tools/types/row.h"

namespace tools::types {

class DataType {
 public:
  // An absent list.
  DataType() = default;
  // A present list holding rows.
  explicit DataType(std::vector<Row> rows) : rows_(std::move(rows)), present_(true) {}
  // A present, empty list; room for `capacity` rows.
  static DataType Empty(std::size_t capacity = 0);

  bool is_null() const { return !present_; }
  std::size_t size() const { return rows_.size() + encoded_rows_; }
  bool empty() const { return size() == 0; }
  // Removes every row and makes the list present; its room for rows, and
  // for their written form, stays.
  void Clear() {
    rows_.clear();
    encoded_.clear();
    encoded_rows_ = 0;
    present_ = true;
  }
  // Appends a row and makes the list present.
  Row& Add(Row row = {});
  // The rows held as values; empty when they are held written.
  std::span<Row> rows() { return rows_; }
  std::span<const Row> rows() const { return rows_; }

  // Starts one more written row and makes the list present: the caller
  // appends the row's JSON object, exactly as WriteJson would write the row,
  // to the returned text (the comma before it is already there).
  std::string& AppendEncoded() {
    present_ = true;
    if (encoded_rows_++ > 0) encoded_.push_back(',');
    return encoded_;
  }
  // The written rows: their objects separated by commas.
  std::string_view encoded() const { return encoded_; }
  // The rows in either form, as values: the written ones read back (texts,
  // booleans and null as they are, numbers as 64-bit floats). For checks and
  // tools, not for the data path.
  std::vector<Row> DecodedRows() const;

  // Writes the list (see the header comment); failures are recorded in w.
  void WriteJson(platform::json::Writer& w);
  // Reads a list of objects: texts, booleans and null as they are, numbers
  // as 64-bit floats, lists and objects as nested values.
  platform::Error BindJson(const platform::json::Value& v, platform::json::BindState& st);

  friend bool operator==(const DataType&, const DataType&) = default;

 private:
  void WriteRows(platform::json::Writer& w) const;

  std::vector<Row> rows_;
  std::string encoded_;  // written rows, comma-separated
  std::size_t encoded_rows_ = 0;
  bool present_ = false;
};

}  // namespace tools::types
