/*
 * Converts between the baggage header and a list of members, and stores that list in a Context.
 * Parsing narrows step by step: Parse splits at commas, ParseMember at semicolons, and DecodeValue
 * checks the octets, undoes the percent escapes and repairs the UTF-8. String goes the other way
 * through AppendEscaped. Parsed and hand-made members both enter through SetMember, which keeps
 * keys valid and unique.
 */
#include "platform/trace/baggage.h"

#include "platform/strings/ascii.h"
#include "platform/trace/internal/text.h"

namespace platform::trace {
namespace {

constexpr std::size_t kMaxBaggageMembers = 180;
constexpr std::size_t kMaxMemberBytes = 4096;
constexpr std::size_t kMaxHeaderBytes = 8192;

const ContextKey<Baggage> kBaggage;

// tchar of HTTP: a token character.
bool IsTokenChar(unsigned char c) {
  if (strings::IsAlnum(static_cast<char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// baggage-octet = %x21 / %x23-2B / %x2D-3A / %x3C-5B / %x5D-7E
bool IsValueChar(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) ||
         (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
}

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  // Bytes 80 to BF only continue a sequence, and C0 and C1 could only start overlong forms, so a
  // lead byte below C2 gives 0.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  unsigned char c1 = byte(i + 1);
  // The second byte decides the remaining cases: overlong forms after E0 and F0, surrogates after
  // ED, and code points above U+10FFFF after F4.
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 > 0x8F)) {
    return 0;
  }
  return n;
}

// s with each invalid UTF-8 byte replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so a sequence cut short, such as E2 82, becomes two U+FFFD and a
      // valid character right after it survives.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Validates and decodes a member or property value.
std::optional<std::string> DecodeValue(std::string_view raw) {
  // Tests the raw text, before decoding: "a b" is refused while "a%20b" is accepted and yields the
  // blank. '%' passes here, so malformed escapes are left for PercentDecode to refuse.
  for (unsigned char c : raw) {
    if (!IsValueChar(c)) return std::nullopt;
  }
  std::optional<std::string> decoded = internal::PercentDecode(raw);
  if (!decoded) return std::nullopt;
  return ReplaceInvalidUtf8(*decoded);
}

void AppendEscaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : value) {
    // '%' is a permitted octet but starts an escape; left bare, the value "%41" would be read back
    // as "A".
    if (IsValueChar(c) && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

Result<BaggageProperty> ParseProperty(std::string_view text) {
  std::size_t eq = text.find('=');
  BaggageProperty p;
  // Without '=' eq is npos and substr takes the whole text, so "tag" becomes a key whose value
  // stays unset.
  p.key = internal::TrimBlanks(text.substr(0, eq));
  if (!IsToken(p.key)) return Fail(Errorf("invalid baggage property key: {:?}", p.key));
  if (eq != std::string_view::npos) {
    p.value = DecodeValue(internal::TrimBlanks(text.substr(eq + 1)));
    if (!p.value) return Fail(Errorf("invalid baggage property value: {:?}", text));
  }
  return p;
}

Result<BaggageMember> ParseMember(std::string_view text) {
  if (text.size() > kMaxMemberBytes) return Fail(Errorf("baggage member of {} bytes", text.size()));
  std::vector<std::string_view> parts = internal::Split(text, ';');
  BaggageMember m;
  // Part 0 is the key=value pair. Blank properties are skipped, so "k=v;" parses, whereas a blank
  // member fails below for want of '='.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (internal::TrimBlanks(parts[i]).empty()) continue;
    TRY_ASSIGN(auto property, ParseProperty(parts[i]), "invalid baggage member");
    m.properties.push_back(std::move(property));
  }
  // Splits at the first '=' only; "a=b=c" has the value "b=c".
  std::size_t eq = parts[0].find('=');
  if (eq == std::string_view::npos) return Fail(Errorf("invalid baggage member: {:?}", text));
  m.key = internal::TrimBlanks(parts[0].substr(0, eq));
  if (!IsToken(m.key)) return Fail(Errorf("invalid baggage key: {:?}", m.key));
  std::optional<std::string> value = DecodeValue(internal::TrimBlanks(parts[0].substr(eq + 1)));
  if (!value) return Fail(Errorf("invalid baggage value: {:?}", text));
  m.value = std::move(*value);
  return m;
}

}  // namespace

Result<Baggage> Baggage::Parse(std::string_view header) {
  Baggage baggage;
  if (header.empty()) return baggage;
  if (header.size() > kMaxHeaderBytes) return Fail(Errorf("baggage of {} bytes", header.size()));
  for (std::string_view text : internal::Split(header, ',')) {
    TRY_ASSIGN(auto member, ParseMember(text), "invalid baggage");
    // Keys are tokens, so SetMember cannot fail here.
    (void)baggage.SetMember(std::move(member));
  }
  // Counted after equal keys have merged, so 181 members with one key repeated still pass.
  if (baggage.members_.size() > kMaxBaggageMembers) {
    return Fail(Errorf("baggage of {} members", baggage.members_.size()));
  }
  return baggage;
}

// Values are not checked, because AppendEscaped can write any byte.
Error Baggage::SetMember(BaggageMember member) {
  if (!IsToken(member.key)) return Errorf("invalid baggage key: {:?}", member.key);
  for (const auto& p : member.properties) {
    if (!IsToken(p.key)) return Errorf("invalid baggage property key: {:?}", p.key);
  }
  for (auto& m : members_) {
    if (m.key == member.key) {
      // Replaces in place, so the key keeps its position: "a=1,b=2,a=3" prints as "a=3,b=2".
      m = std::move(member);
      return {};
    }
  }
  members_.push_back(std::move(member));
  return {};
}

std::string Baggage::String() const {
  std::string out;
  // Each member is built here first, so its escaped size is known before out changes.
  std::string member;
  std::size_t count = 0;
  for (const auto& m : members_) {
    member.clear();
    member += m.key;
    member += '=';
    AppendEscaped(member, m.value);
    for (const auto& p : m.properties) {
      member += ';';
      member += p.key;
      if (p.value) {
        member += '=';
        AppendEscaped(member, *p.value);
      }
    }
    // Escaping can make a member three times as long as its parsed text
    // (an invalid byte is kept as U+FFFD, nine bytes escaped): a member
    // that does not fit the limits is left out whole, so that the header
    // always parses, here and on the receiving side.
    if (member.size() > kMaxMemberBytes || count == kMaxBaggageMembers ||
        out.size() + (out.empty() ? 0 : 1) + member.size() > kMaxHeaderBytes) {
      // Goes on instead of stopping, since a shorter member may still fit: with out at 8000 bytes,
      // one of 300 is dropped but a following one of 100 makes 8101 with its comma.
      continue;
    }
    if (!out.empty()) out += ',';
    out += member;
    ++count;
  }
  return out;
}

// The pointer leads into members_, so a later SetMember or the end of the Baggage can invalidate
// it.
const BaggageMember* Baggage::Member(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

Context ContextWithBaggage(const Context& ctx, Baggage baggage) {
  return WithTypedValue(ctx, kBaggage, std::move(baggage));
}

Baggage BaggageFromContext(const Context& ctx) {
  const Baggage* baggage = TypedValue(ctx, kBaggage);
  return baggage ? *baggage : Baggage();
}

}  // namespace platform::trace
