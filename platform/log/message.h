#pragma once

// Building log messages from operands, without building them at all when the
// record is dropped: each form is turned into a fmt format string made at
// compile time from the operand types, and the text is only formatted once
// the level has passed.
//
//   plain:  operands in their default text form, concatenated, with a blank
//           between two neighbours when neither is text   (Info(a, b))
//   joined: operands separated by single blanks            (Infoln(a, b))
//   formatted: a fmt format string ("{}" per operand)      (Infof("x {}", a))

#include <fmt/format.h>

#include <cstddef>
#include <string_view>
#include <type_traits>

#include "platform/errors/error.h"

namespace platform::log::internal {

template <class T>
inline constexpr bool kIsText =
    std::is_convertible_v<const std::remove_cvref_t<T>&, std::string_view>;

template <std::size_t N>
struct FormatText {
  char data[3 * N + 1] = {};
  std::size_t size = 0;
  constexpr void Append(std::string_view s) {
    for (char c : s) data[size++] = c;
  }
  fmt::string_view View() const { return {data, size}; }
};

template <class... Args>
constexpr FormatText<sizeof...(Args)> MakeJoined() {
  FormatText<sizeof...(Args)> f;
  for (std::size_t i = 0; i < sizeof...(Args); ++i) f.Append(i == 0 ? "{}" : " {}");
  return f;
}

template <class... Args>
constexpr FormatText<sizeof...(Args)> MakePlain() {
  FormatText<sizeof...(Args)> f;
  constexpr bool text[] = {kIsText<Args>..., false};
  for (std::size_t i = 0; i < sizeof...(Args); ++i) {
    f.Append(i > 0 && !text[i - 1] && !text[i] ? " {}" : "{}");
  }
  return f;
}

template <class... Args>
inline constexpr auto kJoined = MakeJoined<std::remove_cvref_t<Args>...>();
template <class... Args>
inline constexpr auto kPlain = MakePlain<std::remove_cvref_t<Args>...>();

}  // namespace platform::log::internal
