/*
 * Writes a Value tree to a Writer by calling itself for the contents of lists and objects, so
 * nesting depth becomes call depth.
 */
#include "platform/json/encode.h"

namespace platform::json {

void WriteValue(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      w.Null();
      break;
    case Kind::kBool:
      w.Bool(v.as_bool());
      break;
    case Kind::kInt:
      w.Int(v.as_int());
      break;
    case Kind::kUint:
      w.Uint(v.as_uint());
      break;
    case Kind::kDouble:
      w.Double(v.as_double());
      break;
    case Kind::kString:
      w.String(v.as_string());
      break;
    case Kind::kArray:
      w.BeginArray();
      for (const auto& e : v.as_array()) WriteValue(w, e);
      w.EndArray();
      break;
    case Kind::kObject:
      w.BeginObject();
      // Members go out in the order the object holds them; nothing here sorts them or drops equal
      // keys.
      for (const auto& [k, e] : v.as_object()) {
        w.Key(k);
        WriteValue(w, e);
      }
      w.EndObject();
      break;
  }
}

}  // namespace platform::json
