/*
 * Parses a date or time by trying a fixed list of notations until one consumes the whole text.
 * Each notation is compiled once into tokens, and ParseByFormat walks text and tokens side by
 * side, then converts the fields to Unix seconds, nanoseconds and an offset. Parse first
 * normalises the text, then tries the caller's hint, the general formats, and finally the
 * month-name formats with a Russian month replaced by its English name. The hint is read and
 * written: it carries the name of the format that fitted from one call to the next.
 */
#include "tools/parse-date/parse_date.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/strings/ascii.h"
#include "platform/strings/utf8.h"

namespace tools::parse_date {
namespace {

// The order decides ambiguous texts, because the first fit wins. "10-11-12" is read as 10 November
// 2012, since DD-MM-YY stands before H-mm-ss; "23-45-10" fails as a date because there is no month
// 45, and becomes a time.
constexpr std::string_view kGeneral[] = {
    "YYYY-MM-DD H:mm:ss±hh:mm", "YYYY-MM-DD H:mm:ss", "YYYY-MM-DD H:mm", "YYYY-MM-DD H",
    "YYYY-MM-DD",
    "DD.MM.YYYY", "DD.MM.YYYY H", "DD.MM.YYYY H:mm", "DD.MM.YYYY H:mm:ss",
    "DD.MM.YYYY H:mm:ss±hh:mm",
    "DD.MM.YY", "DD.MM.YY H", "DD.MM.YY H:mm", "DD.MM.YY H:mm:ss", "DD.MM.YY H:mm:ss±hh:mm",
    "DD-MM-YYYY", "DD-MM-YYYY H", "DD-MM-YYYY H:mm", "DD-MM-YYYY H:mm:ss",
    "DD-MM-YYYY H:mm:ss±hh:mm",
    "DD-MM-YY", "DD-MM-YY H", "DD-MM-YY H:mm", "DD-MM-YY H:mm:ss", "DD-MM-YY H:mm:ss±hh:mm",
    "DD/MM/YYYY", "DD/MM/YYYY H", "DD/MM/YYYY H:mm", "DD/MM/YYYY H:mm:ss",
    "DD/MM/YYYY H:mm:ss±hh:mm",
    "DD/MM/YY", "DD/MM/YY H", "DD/MM/YY H:mm", "DD/MM/YY H:mm:ss", "DD/MM/YY H:mm:ss±hh:mm",
    "YYYY.MM.DD", "YYYY.MM.DD H", "YYYY.MM.DD H:mm", "YYYY.MM.DD H:mm:ss",
    "YYYY.MM.DD H:mm:ss±hh:mm",
    "YYYY/MM/DD", "YYYY/MM/DD H", "YYYY/MM/DD H:mm", "YYYY/MM/DD H:mm:ss",
    "YYYY/MM/DD H:mm:ss±hh:mm",
    "H:mm:ss", "H:mm:ss±hh:mm", "H:mm:ss±hhmm", "H:mm:ss ±hh:mm", "H:mm:ss ±hhmm",
    "H-mm-ss", "H-mm-ss±hh:mm", "H-mm-ss±hhmm", "H-mm-ss ±hh:mm", "H-mm-ss ±hhmm",
    "H.mm.ss", "H.mm.ss±hh:mm", "H.mm.ss±hhmm", "H.mm.ss ±hh:mm", "H.mm.ss ±hhmm",
    "H/mm/ss", "H/mm/ss±hh:mm", "H/mm/ss±hhmm", "H/mm/ss ±hh:mm", "H/mm/ss ±hhmm",
};

constexpr std::string_view kMonthName[] = {
    "DD Month YYYY", "DD Month YYYY H", "DD Month YYYY H:mm", "DD Month YYYY H:mm:ss",
    "DD Month YY",   "DD Month YY H",   "DD Month YY H:mm",   "DD Month YY H:mm:ss",
    "YYYY Month DD", "YYYY Month DD H", "YYYY Month DD H:mm", "YYYY Month DD H:mm:ss",
};

constexpr std::string_view kEnglishMonths[] = {"January", "February", "March",     "April",
                                               "May",     "June",     "July",      "August",
                                               "September", "October", "November", "December"};

// The Russian form must be in small letters, because it is searched for in lowered text.
struct Replacement {
  std::string_view russian;
  std::string_view english;
};

// Both the dictionary form and the form used after a day number are needed. For "05 марта 2024"
// the entry "март" matches first but leaves a stray letter behind "March", so no format fits; the
// next entry, "марта", then succeeds.
constexpr Replacement kRussianFull[] = {
    {"январь", "January"},   {"января", "January"},   {"февраль", "February"},
    {"февраля", "February"}, {"март", "March"},       {"марта", "March"},
    {"апрель", "April"},     {"апреля", "April"},     {"май", "May"},
    {"мая", "May"},          {"июнь", "June"},        {"июня", "June"},
    {"июль", "July"},        {"июля", "July"},        {"август", "August"},
    {"августа", "August"},   {"сентябрь", "September"}, {"сентября", "September"},
    {"октябрь", "October"},  {"октября", "October"},  {"ноябрь", "November"},
    {"ноября", "November"},  {"декабрь", "December"}, {"декабря", "December"},
};

constexpr Replacement kRussianShort[] = {
    {"янв", "January"}, {"февр", "February"}, {"апр", "April"},    {"авг", "August"},
    {"сент", "September"}, {"окт", "October"}, {"нояб", "November"}, {"дек", "December"},
};

// Texts that stand for the zero time whatever the format. Without this list "0000-00-00" would
// fail the month check, and "00:00:00" would become midnight on the first day of year 0.
constexpr std::string_view kZeroTexts[] = {"", "0", "0000-00-00", "00:00:00",
                                           "0000-00-00 00:00:00"};

// Seconds from the Unix epoch to 0001-01-01T00:00:00Z.
constexpr std::int64_t kZeroPointUnix = -62135596800;

enum class Element {
  kYear4,        // YYYY
  kYear2,        // YY
  kMonth,        // MM
  kDay,          // DD
  kHour,         // H
  kMinute,       // mm
  kSecond,       // ss, with an optional fraction
  kOffsetColon,  // ±hh:mm
  kOffset,       // ±hhmm
  kMonthName,    // Month
  kLiteral,      // one byte that must appear as it is
};

struct Token {
  Element element;
  // Holds a value only for kLiteral; the other elements leave it at 0.
  char literal = 0;
};

// The notation's element names, longer ones first where one is a prefix.
constexpr std::pair<std::string_view, Element> kNotation[] = {
    {"YYYY", Element::kYear4},  {"YY", Element::kYear2},          {"MM", Element::kMonth},
    {"DD", Element::kDay},      {"H", Element::kHour},            {"mm", Element::kMinute},
    {"ss", Element::kSecond},   {"±hh:mm", Element::kOffsetColon}, {"±hhmm", Element::kOffset},
    {"Month", Element::kMonthName},
};

// Cuts a notation into tokens from left to right: "DD.MM.YY" becomes day, '.', month, '.',
// two-digit year. Matching is case-sensitive, which keeps "MM" for months apart from "mm" for
// minutes.
std::vector<Token> Compile(std::string_view format) {
  std::vector<Token> tokens;
  while (!format.empty()) {
    bool matched = false;
    for (const auto& [name, element] : kNotation) {
      if (format.starts_with(name)) {
        tokens.push_back({element});
        format.remove_prefix(name.size());
        matched = true;
        break;
      }
    }
    if (!matched) {
      // Anything that is not an element name has to appear in the text byte for byte, blanks and
      // separators included.
      tokens.push_back({Element::kLiteral, format.front()});
      format.remove_prefix(1);
    }
  }
  return tokens;
}

struct CompiledFormat {
  // A view into the constant tables above, so it stays valid for as long as the program runs.
  std::string_view name;
  std::vector<Token> tokens;
};

template <std::size_t N>
std::vector<CompiledFormat> CompileAll(const std::string_view (&names)[N]) {
  std::vector<CompiledFormat> out;
  out.reserve(N);
  for (std::string_view name : names) out.push_back({name, Compile(name)});
  return out;
}

const std::vector<CompiledFormat>& General() {
  // Compiled on the first call and kept; the language guarantees that concurrent first calls
  // initialise it once.
  static const std::vector<CompiledFormat> formats = CompileAll(kGeneral);
  return formats;
}

const std::vector<CompiledFormat>& WithMonthName() {
  static const std::vector<CompiledFormat> formats = CompileAll(kMonthName);
  return formats;
}

using platform::strings::IsDigit;

// Reads exactly n digits from the front of s.
std::optional<int> Digits(std::string_view& s, std::size_t n) {
  // On failure s is left untouched; on success exactly n bytes are gone. Callers ask for at most
  // four digits, so the int cannot overflow.
  if (s.size() < n) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!IsDigit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return v;
}

// The 1-based number of the English month name at the front of s, any case.
std::optional<int> MonthName(std::string_view& s) {
  for (int m = 0; m < 12; ++m) {
    const std::string_view name = kEnglishMonths[m];
    if (platform::strings::HasPrefixFold(s, name)) {
      s.remove_prefix(name.size());
      return m + 1;
    }
  }
  return std::nullopt;
}

// An offset east of UTC in seconds, with or without the colon.
std::optional<int> Offset(std::string_view& s, bool colon) {
  // "+03:00" gives 10800 and "-0530" gives -19800. On failure part of s may already be consumed,
  // so the caller has to give up this attempt.
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  const int sign = s[0] == '-' ? -1 : 1;
  s.remove_prefix(1);
  auto hh = Digits(s, 2);
  if (!hh) return std::nullopt;
  if (colon) {
    if (s.empty() || s[0] != ':') return std::nullopt;
    s.remove_prefix(1);
  }
  auto mm = Digits(s, 2);
  // An hour part of 24 is still accepted, which puts the limit at 24:59 in either direction.
  if (!mm || *hh > 24 || *mm > 59) return std::nullopt;
  return sign * (*hh * 3600 + *mm * 60);
}

// Reads text by the format's tokens; nullopt when it does not fit.
std::optional<types::Time> ParseByFormat(std::string_view text, const std::vector<Token>& tokens) {
  // Checked before any token, so a zero text fits whichever format is tried first: the hinted one,
  // or the first of the list, whose name then becomes the hint.
  for (std::string_view zero : kZeroTexts) {
    if (text == zero) return types::Time{kZeroPointUnix, 0, 0};
  }
  // Elements missing from the format keep these values: "10:20:30" alone means 1 January of year 0
  // at that time, and a date alone means midnight at offset 0.
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, nanos = 0, offset = 0;
  std::string_view s = text;
  for (const Token& token : tokens) {
    std::optional<int> v;
    switch (token.element) {
      case Element::kYear4:
        if (!(v = Digits(s, 4))) return std::nullopt;
        year = *v;
        break;
      case Element::kYear2:
        if (!(v = Digits(s, 2))) return std::nullopt;
        // Two-digit years cover 1969 to 2068: 69 gives 1969 and 68 gives 2068.
        year = *v >= 69 ? 1900 + *v : 2000 + *v;
        break;
      case Element::kMonth:
        if (!(v = Digits(s, 2)) || *v < 1 || *v > 12) return std::nullopt;
        month = *v;
        break;
      case Element::kDay:
        if (!(v = Digits(s, 2)) || *v < 1 || *v > 31) return std::nullopt;
        day = *v;
        break;
      case Element::kHour:
        // Takes two digits when the second byte is one, otherwise a single digit: "9:05" yields 9
        // and "19:05" yields 19.
        v = Digits(s, s.size() >= 2 && IsDigit(s[1]) ? 2 : 1);
        if (!v || *v > 23) return std::nullopt;
        hour = *v;
        break;
      case Element::kMinute:
        if (!(v = Digits(s, 2)) || *v > 59) return std::nullopt;
        minute = *v;
        break;
      case Element::kSecond:
        if (!(v = Digits(s, 2)) || *v > 59) return std::nullopt;
        second = *v;
        // A fraction of a second: "." or "," and at least one digit; digits
        // beyond the ninth are read and dropped.
        if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s[1])) {
          s.remove_prefix(1);
          int scale = 100'000'000;
          while (!s.empty() && IsDigit(s[0])) {
            // The first digit counts hundreds of millions of nanoseconds: ".25" adds 200,000,000
            // and 50,000,000. After nine digits scale has reached 0, so further ones add nothing
            // and cannot overflow.
            nanos += (s[0] - '0') * scale;
            scale /= 10;
            s.remove_prefix(1);
          }
        }
        break;
      case Element::kOffsetColon:
      case Element::kOffset:
        if (!(v = Offset(s, token.element == Element::kOffsetColon))) return std::nullopt;
        offset = *v;
        break;
      case Element::kMonthName:
        if (!(v = MonthName(s))) return std::nullopt;
        month = *v;
        break;
      case Element::kLiteral:
        if (s.empty() || s[0] != token.literal) return std::nullopt;
        s.remove_prefix(1);
        break;
    }
  }
  // Leftover text is a mismatch. This keeps "YYYY-MM-DD" from accepting "2024-01-02 10:20" and
  // losing the time.
  if (!s.empty()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // The field checks allow days up to 31 in each month; this one rejects dates that do not exist,
  // such as 30 February or 29 February 2023.
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  const std::int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  // The fields are local time, so an offset east of UTC is subtracted: "1970-01-01 03:00:00+03:00"
  // gives 10800 - 10800 = 0. The offset is stored as well, so the local time can be recovered.
  return types::Time{local - offset, nanos, offset};
}

// The first of formats that reads text; sets *hint to its name.
std::optional<types::Time> ParseByList(std::string_view text,
                                       const std::vector<CompiledFormat>& formats,
                                       std::string* hint) {
  for (const CompiledFormat& f : formats) {
    if (auto t = ParseByFormat(text, f.tokens)) {
      // Written only on a fit, so a failed pass leaves the caller's hint as it was.
      if (hint) *hint = f.name;
      return t;
    }
  }
  return std::nullopt;
}

// Tries each Russian month name of names that occurs in lowered: its first
// occurrence replaced by the English name, against the month-name formats.
template <std::size_t N>
std::optional<types::Time> ParseRussian(const std::string& lowered, const Replacement (&names)[N],
                                        std::string* hint) {
  for (const Replacement& r : names) {
    const std::size_t at = lowered.find(r.russian);
    if (at == std::string::npos) continue;
    // Each name starts from a fresh copy, so a replacement that led nowhere does not spoil the
    // next attempt.
    std::string replaced = lowered;
    replaced.replace(at, r.russian.size(), r.english);
    if (auto t = ParseByList(replaced, WithMonthName(), hint)) return t;
  }
  return std::nullopt;
}

// The result points into the lists that live as long as the program. An unknown name gives null,
// and Parse then goes on to the full search.
const std::vector<Token>* FindFormat(std::string_view name) {
  for (const auto* list : {&General(), &WithMonthName()}) {
    for (const CompiledFormat& f : *list) {
      if (f.name == name) return &f.tokens;
    }
  }
  return nullptr;
}

}  // namespace

std::span<const std::string_view> GeneralFormats() { return kGeneral; }
std::span<const std::string_view> MonthNameFormats() { return kMonthName; }

platform::Result<types::Time> Parse(std::string_view text, std::string* hint) {
  // 1. "T" separates date and time like a blank; "Z" (UTC) is the default.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    // Replaces or drops these letters wherever they occur: "2024-01-02T10:20:30Z" becomes
    // "2024-01-02 10:20:30", which fits a format without an offset and is therefore taken as UTC.
    if (c == 'T') {
      clean += ' ';
    } else if (c != 'Z') {
      clean += c;
    }
  }
  // 2. The format that fitted last time.
  if (hint && !hint->empty()) {
    // The lookup includes the month-name formats, so with the hint "DD Month YYYY" the text "05
    // March 2024" is read directly. A Russian month does not fit here and continues to the steps
    // below, as does any text the hint no longer suits.
    if (const auto* tokens = FindFormat(*hint)) {
      if (auto t = ParseByFormat(clean, *tokens)) return *t;
    }
  }
  // 3. The general formats.
  if (auto t = ParseByList(clean, General(), hint)) return *t;
  // 4 and 5. Russian month names, full forms first.
  const std::string lowered = platform::strings::ToLowerUnicode(clean);
  if (auto t = ParseRussian(lowered, kRussianFull, hint)) return *t;
  if (auto t = ParseRussian(lowered, kRussianShort, hint)) return *t;
  // 6. Nothing fits.
  if (hint) hint->clear();
  return platform::Fail(platform::Wrap(platform::Error::New("tools parse_date parseByFormat failed"),
                                       "tools parse_date Parse failed"));
}

}  // namespace tools::parse_date
