#pragma once

// Headers: an ordered list of header fields with case-insensitive lookup.
// Not thread-safe; owned by one request or response.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of name in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace platform::http
