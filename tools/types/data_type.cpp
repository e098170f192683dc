/*
 * Writes row lists as JSON and reads them back. Writing copies already written rows verbatim and
 * encodes value rows one by one; if that fails on a float, the rows are changed and the list's
 * part of the output is written anew. Written rows become values through the same binding code
 * that reads incoming JSON.
 */
#include "tools/types/data_type.h"

#include <memory>

namespace tools::types {

namespace json = platform::json;

DataType DataType::Empty(std::size_t capacity) {
  DataType d;
  d.present_ = true;
  d.rows_.reserve(capacity);
  return d;
}

Row& DataType::Add(Row row) {
  present_ = true;
  // The reference may dangle once another row is added, since the vector can reallocate; fill the
  // row first.
  return rows_.emplace_back(std::move(row));
}

void DataType::WriteRows(json::Writer& w) const {
  w.BeginArray();
  if (encoded_rows_ > 0) w.Raw(encoded_);
  for (const Row& row : rows_) row.WriteJson(w);
  w.EndArray();
}

std::vector<Row> DataType::DecodedRows() const {
  if (encoded_rows_ == 0) return rows_;
  // The stored text is only objects and commas, so brackets make it a parsable array.
  auto parsed = json::Parse("[" + encoded_ + "]");
  DataType decoded;
  json::BindState st;
  if (!parsed || decoded.BindJson(*parsed, st)) return {};
  return std::move(decoded.rows_);
}

void DataType::WriteJson(json::Writer& w) {
  if (!present_) {
    w.Null();
    return;
  }
  const json::Writer::Mark mark = w.Position();
  WriteRows(w);
  // Only a failure of this list, and only an unwritable float, is retried.
  if (mark.err || !w.error() || !json::IsUnsupportedValue(w.error())) return;
  bool changed = false;
  // The |= does not short-circuit, so every row is cleaned even after one has changed.
  for (Row& row : rows_) changed |= row.NullNonFiniteFloats();
  if (!changed) return;  // the same failure would come again
  w.Rewind(mark);
  WriteRows(w);
}

platform::Error DataType::BindJson(const json::Value& v, json::BindState& st) {
  if (v.is_null()) {
    *this = DataType();
    return {};
  }
  if (v.kind() != json::Kind::kArray) return st.TypeError(v, "types.DataType");
  rows_.clear();
  rows_.reserve(v.as_array().size());
  present_ = true;
  for (const json::Value& element : v.as_array()) {
    Row& row = rows_.emplace_back();
    // A null element stays in the list as an empty row and is written back as {}.
    if (element.is_null()) continue;
    if (element.kind() != json::Kind::kObject) {
      return st.TypeError(element, "map[string]interface {}");
    }
    row.reserve(element.as_object().size());
    for (const auto& [key, value] : element.as_object()) {
      switch (value.kind()) {
        case json::Kind::kNull:
          row.Set(key, nullptr);
          break;
        case json::Kind::kBool:
          row.Set(key, value.as_bool());
          break;
        case json::Kind::kInt:
        case json::Kind::kUint:
        case json::Kind::kDouble:
          // Integers beyond 2^53 can lose digits here: 9007199254740993 becomes 9007199254740992.
          row.Set(key, value.to_double());
          break;
        case json::Kind::kString:
          row.Set(key, value.as_string());
          break;
        case json::Kind::kArray:
        case json::Kind::kObject:
          row.Set(key, std::make_shared<const json::Value>(json::AnyValue(value)));
          break;
      }
    }
  }
  return {};
}

}  // namespace tools::types
