/*
 * Parses a tracestate header into ordered key=value members and writes them back in the same
 * order. Parse splits on commas, trims each member, then checks the key, the value and duplicates
 * before it stores the pair. The first failure ends the parse, and the partly filled list is
 * discarded.
 */
#include "platform/trace/trace_state.h"

#include "platform/strings/ascii.h"
#include "platform/trace/internal/text.h"

namespace platform::trace {
namespace {

constexpr std::size_t kMaxTraceStateMembers = 32;

using strings::IsDigit;
using strings::IsLower;

bool IsKeyChar(char c) {
  return IsLower(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

// first + up to `rest` key characters; first must satisfy first_ok.
bool ValidKeyPart(std::string_view s, std::size_t rest, bool (*first_ok)(char)) {
  // rest does not count the first character, so the longest part has rest + 1 characters: 256 for
  // a simple key and 14 for a system id.
  if (s.empty() || s.size() > rest + 1 || !first_ok(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!IsKeyChar(c)) return false;
  }
  return true;
}

// simple-key = lcalpha 0*255(keychar)
// multi-tenant-key = (lcalpha / DIGIT) 0*240(keychar) "@" lcalpha 0*13(keychar)
bool ValidKey(std::string_view key) {
  std::size_t at = key.find('@');
  if (at == std::string_view::npos) return ValidKeyPart(key, 255, IsLower);
  auto tenant_first = [](char c) { return IsLower(c) || IsDigit(c); };
  // The split is at the first "@". A second one fails, as "@" is not a key character.
  return ValidKeyPart(key.substr(0, at), 240, tenant_first) &&
         ValidKeyPart(key.substr(at + 1), 13, IsLower);
}

// value = 0*255(chr) nblk-chr; chr = %x20 / nblk-chr;
// nblk-chr = %x21-2B / %x2D-3C / %x3E-7E
bool ValidValue(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  for (char c : value) {
    // Bytes above 0x7f are rejected whether char is signed or not: they are either negative or
    // greater than 0x7e.
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

}  // namespace

Result<TraceState> TraceState::Parse(std::string_view header) {
  TraceState state;
  for (std::string_view member : internal::Split(header, ',')) {
    member = internal::TrimBlanks(member);
    // Skipped members do not count towards the limit of 32.
    if (member.empty()) continue;
    std::size_t eq = member.find('=');
    if (eq == std::string_view::npos) return Fail(Errorf("invalid tracestate member: {}", member));
    std::string_view key = member.substr(0, eq);
    std::string_view value = member.substr(eq + 1);
    if (!ValidKey(key)) return Fail(Errorf("invalid tracestate key: {}", key));
    if (!ValidValue(value)) return Fail(Errorf("invalid tracestate value: {}", value));
    for (const auto& [k, v] : state.members_) {
      if (k == key) return Fail(Errorf("duplicate tracestate key: {}", key));
    }
    state.members_.emplace_back(key, value);
    // Checked after the insert, so 32 members pass and the 33rd fails.
    if (state.members_.size() > kMaxTraceStateMembers) {
      return Fail(Error::New("tracestate has more than 32 members"));
    }
  }
  return state;
}

std::string TraceState::String() const {
  std::string out;
  for (const auto& [key, value] : members_) {
    // A stored key is never empty, so out is empty only before the first member.
    if (!out.empty()) out += ',';
    out += key;
    out += '=';
    out += value;
  }
  return out;
}

}  // namespace platform::trace
