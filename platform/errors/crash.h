#pragma once

// The one reaction to a fault that only a programming error can cause: an
// absent component, a registration the container or validator refuses,
// compiled-in data that does not parse. The process stops at once with the
// message on standard error; nothing is thrown and nothing is recovered.
// Never for input from outside, which gets an error value.

#include <string>
#include <string_view>

namespace platform {

// Writes message and a line feed to standard error, then aborts.
[[noreturn]] void Crash(std::string_view message) noexcept;

// p itself; Crash("<name> is nil!") when p is null.
template <class P>
const P& MustNotBeNil(const P& p, std::string_view name) {
  if (p == nullptr) Crash(std::string(name) + " is nil!");
  return p;
}

}  // namespace platform
