#include "platform/json/value.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "platform/json/internal/from_boost.h"

namespace platform::json {
namespace internal {

Value FromBoost(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return Value();
    case boost::json::kind::bool_:
      return Value(v.get_bool());
    case boost::json::kind::int64:
      return Value(static_cast<std::int64_t>(v.get_int64()));
    case boost::json::kind::uint64:
      return Value(static_cast<std::uint64_t>(v.get_uint64()));
    case boost::json::kind::double_:
      return Value(v.get_double());
    case boost::json::kind::string:
      return Value(std::string(v.get_string()));
    case boost::json::kind::array: {
      Array out;
      out.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) out.push_back(FromBoost(e));
      return Value(std::move(out));
    }
    case boost::json::kind::object: {
      Object out;
      out.reserve(v.get_object().size());
      for (const auto& m : v.get_object()) out.emplace_back(std::string(m.key()), FromBoost(m.value()));
      return Value(std::move(out));
    }
  }
  return Value();
}

}  // namespace internal

double Value::to_double() const {
  switch (kind()) {
    case Kind::kInt:
      return static_cast<double>(as_int());
    case Kind::kUint:
      return static_cast<double>(as_uint());
    case Kind::kDouble:
      return as_double();
    default:
      return 0;
  }
}

const Value* Value::Find(std::string_view name) const {
  if (kind() != Kind::kObject) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (k == name) return &v;
  }
  return nullptr;
}

Result<Value> Parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = 256;
  boost::json::value v = boost::json::parse(text, ec, {}, opts);
  if (ec) return Fail(Error::New(ec.message()));
  return internal::FromBoost(v);
}

}  // namespace platform::json
