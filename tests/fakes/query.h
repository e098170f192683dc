#pragma once

// Reading URL query parameters in the fakes.

#include <string>
#include <string_view>
#include <vector>

#include "platform/strings/ascii.h"

namespace fakes {

// Decodes a query component: "+" is a space, %XX a byte.
inline std::string QueryUnescape(std::string_view s) {
  using platform::strings::HexValue;
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The decoded values of the parameter `name` in raw_query, in order.
inline std::vector<std::string> QueryValues(std::string_view raw_query, std::string_view name) {
  std::vector<std::string> out;
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (QueryUnescape(pair.substr(0, eq)) != name) continue;
    out.push_back(eq == std::string_view::npos ? std::string()
                                               : QueryUnescape(pair.substr(eq + 1)));
  }
  return out;
}

}  // namespace fakes
