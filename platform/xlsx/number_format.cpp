#include "platform/xlsx/number_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "platform/strings/ascii.h"
#include "platform/strings/parse_float.h"
#include "platform/timefmt/civil.h"

namespace platform::xlsx {
namespace {

// Built-in formats 0 to 49; an empty code marks an id left to the locale.
constexpr std::array<std::string_view, 50> kBuiltIn = {
    "General",
    "0",
    "0.00",
    "#,##0",
    "#,##0.00",
    "$#,##0_);($#,##0)",
    "$#,##0_);[Red]($#,##0)",
    "$#,##0.00_);($#,##0.00)",
    "$#,##0.00_);[Red]($#,##0.00)",
    "0%",
    "0.00%",
    "0.00E+00",
    "# ?/?",
    "# ?" "?/?" "?",
    "mm-dd-yy",
    "d-mmm-yy",
    "d-mmm",
    "mmm-yy",
    "h:mm AM/PM",
    "h:mm:ss AM/PM",
    "h:mm",
    "h:mm:ss",
    "m/d/yy h:mm",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "#,##0 ;(#,##0)",
    "#,##0 ;[Red](#,##0)",
    "#,##0.00;(#,##0.00)",
    "#,##0.00;[Red](#,##0.00)",
    "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)",
    "_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"_);_(@_)",
    "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)",
    "_(\"$\"* #,##0.00_);_(\"$\"* \\(#,##0.00\\);_(\"$\"* \"-\"??_);_(@_)",
    "mm:ss",
    "[h]:mm:ss",
    "mmss.0",
    "##0.0E+0",
    "@",
};

// A code longer than this formats like "General". Spreadsheet programs
// take codes of up to 255 characters; the bound keeps the compiled form and
// every formatted text small whatever a workbook holds.
constexpr std::size_t kMaxCodeBytes = 1024;
// Sections of a code: positive, negative, zero, text.
constexpr std::size_t kMaxSections = 4;
// Fractions search denominators of at most this many digits, however many
// placeholders the code has (the extra ones only pad), as spreadsheet
// programs cap them.
constexpr std::size_t kMaxDenominatorDigits = 7;

constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

enum class Tok {
  kLiteral,   // text shown as it is
  kGeneral,   // "General": the number in its general form
  kText,      // "@": the text of a text cell
  kZero,      // "0": a digit, shown as 0 when missing
  kHash,      // "#": a digit, shown as nothing when missing
  kQuestion,  // "?": a digit, shown as a blank when missing
  kPoint,     // "." of a number
  kComma,     // ",": thousands grouping, or scaling by 1000 after the digits
  kPercent,   // "%": the value times 100
  kExp,       // "E+" or "E-"
  kSlash,     // "/" of a fraction
  kYear,      // y.. (width 2 or 4)
  kMonth,     // m.. read as a month (width 1 to 5)
  kMinute,    // m.. read as minutes (width 1 or 2)
  kDay,       // d.. (width 1 to 4)
  kHour,      // h.. (width 1 or 2)
  kSecond,    // s.. (width 1 or 2)
  kSubSecond, // ".0", ".00", ".000" after seconds (width = digits)
  kElapsedH,  // [h]
  kElapsedM,  // [m]
  kElapsedS,  // [s]
  kAmPm,      // AM/PM or A/P (text holds the code's letters)
};

struct Token {
  Tok kind;
  int width = 1;
  std::string text;
};

struct Condition {
  char op[3] = {0, 0, 0};
  double value = 0;
  bool Holds(double v) const {
    std::string_view o(op);
    if (o == "<") return v < value;
    if (o == "<=") return v <= value;
    if (o == ">") return v > value;
    if (o == ">=") return v >= value;
    if (o == "<>") return v != value;
    return v == value;
  }
};

// Where the parts of a number stand among a section's tokens; found when
// the code is compiled, so that formatting a value only fills them in.
// Positions are token indexes; tokens.size() marks one that is absent.
struct NumberLayout {
  std::size_t point = 0;  // the decimal point
  std::size_t exp = 0;    // "E+" or "E-"
  std::size_t int_end = 0;  // where the integer part's placeholders end
  bool any_digit = false;   // any "0", "#" or "?" at all
  bool has_general = false;
  bool grouping = false;     // a "," between two integer placeholders
  bool interleaved = false;  // literals between integer placeholders
  bool engineering = false;  // "##0.0E+0": exponents in steps of the integer width
  int percents = 0;          // each "%" multiplies by 100
  int scale = 0;             // each trailing "," divides by 1000
  std::size_t zeros = 0;     // integer placeholders from the first "0" on
  std::vector<std::size_t> int_places, frac_places, exp_places;

  // A fraction: "# ?/?", "?/8".
  bool fraction = false;
  std::size_t slash = 0;
  std::size_t num_begin = 0;   // first placeholder of the numerator
  std::size_t den_end = 0;     // first token after the denominator
  std::size_t den_places = 0;  // placeholders of the denominator
  std::int64_t fixed_den = 0;  // a denominator written as a number, or 0
  std::int64_t max_den = 0;    // the largest denominator searched
  std::vector<std::size_t> whole_places;
};

struct Section {
  std::vector<Token> tokens;
  std::optional<Condition> condition;
  bool is_date = false;
  // Of a date section: digits of the fraction of a second, and whether
  // hours count 1 to 12.
  int sub_digits = 0;
  bool twelve_hour = false;
  NumberLayout layout;  // of a number section
};

using strings::HasPrefixFold;
using strings::LowerASCII;

// The length of the UTF-8 character that begins with c.
std::size_t CharLen(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
}

// Splits code into its sections at ";" outside quotes, brackets and escapes;
// at most kMaxSections, the rest of the code is never used.
std::vector<std::string_view> SplitSections(std::string_view code) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const auto end = code.find('"', i + 1);
      i = end == std::string_view::npos ? code.size() : end;
    } else if (c == '[') {
      const auto end = code.find(']', i + 1);
      i = end == std::string_view::npos ? code.size() : end;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == ';') {
      out.push_back(code.substr(start, i - start));
      if (out.size() == kMaxSections) return out;
      start = i + 1;
    }
  }
  out.push_back(code.substr(std::min(start, code.size())));
  return out;
}

void AddLiteral(std::vector<Token>& tokens, std::string_view text) {
  if (!tokens.empty() && tokens.back().kind == Tok::kLiteral) {
    tokens.back().text.append(text);
  } else {
    tokens.push_back({Tok::kLiteral, 1, std::string(text)});
  }
}

// Reads "[...]": elapsed time, currency, condition; colours and locale tags
// give nothing.
void ParseBracket(std::string_view inner, Section& s) {
  if (inner.empty()) return;
  const char first = LowerASCII(inner[0]);
  if ((first == 'h' || first == 'm' || first == 's') &&
      inner.find_first_not_of(std::string(1, inner[0])) == std::string_view::npos) {
    const Tok kind = first == 'h' ? Tok::kElapsedH : first == 'm' ? Tok::kElapsedM : Tok::kElapsedS;
    s.tokens.push_back({kind, static_cast<int>(inner.size()), {}});
    return;
  }
  if (inner[0] == '$') {
    const auto dash = inner.find('-');
    AddLiteral(s.tokens, inner.substr(1, dash == std::string_view::npos ? inner.npos : dash - 1));
    return;
  }
  if (inner[0] == '<' || inner[0] == '>' || inner[0] == '=') {
    Condition c;
    std::size_t n = 0;
    while (n < inner.size() && n < 2 && (inner[n] == '<' || inner[n] == '>' || inner[n] == '=')) {
      c.op[n] = inner[n];
      ++n;
    }
    const std::string_view num = inner.substr(n);
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), c.value);
    if (ec == std::errc()) s.condition = c;
  }
}

Section ParseSection(std::string_view code) {
  Section s;
  auto& t = s.tokens;
  for (std::size_t i = 0; i < code.size();) {
    const char c = code[i];
    const char lc = LowerASCII(c);
    auto run = [&](char letter) {
      std::size_t n = 0;
      while (i + n < code.size() && LowerASCII(code[i + n]) == letter) ++n;
      return n;
    };
    if (c == '"') {
      const auto end = code.find('"', i + 1);
      const std::size_t stop = end == std::string_view::npos ? code.size() : end;
      AddLiteral(t, code.substr(i + 1, stop - i - 1));
      i = stop + 1;
    } else if (c == '\\') {
      if (i + 1 < code.size()) AddLiteral(t, code.substr(i + 1, CharLen(code[i + 1])));
      i += 1 + (i + 1 < code.size() ? CharLen(code[i + 1]) : 0);
    } else if (c == '_') {
      AddLiteral(t, " ");
      i += 1 + (i + 1 < code.size() ? CharLen(code[i + 1]) : 0);
    } else if (c == '*') {
      i += 1 + (i + 1 < code.size() ? CharLen(code[i + 1]) : 0);
    } else if (c == '[') {
      const auto end = code.find(']', i + 1);
      const std::size_t stop = end == std::string_view::npos ? code.size() : end;
      ParseBracket(code.substr(i + 1, stop - i - 1), s);
      i = stop + 1;
    } else if (HasPrefixFold(code.substr(i), "general")) {
      t.push_back({Tok::kGeneral});
      i += 7;
    } else if (HasPrefixFold(code.substr(i), "am/pm")) {
      t.push_back({Tok::kAmPm, 5, std::string(code.substr(i, 5))});
      i += 5;
    } else if (HasPrefixFold(code.substr(i), "a/p")) {
      t.push_back({Tok::kAmPm, 3, std::string(code.substr(i, 3))});
      i += 3;
    } else if (lc == 'y' || lc == 'd' || lc == 'h' || lc == 's' || lc == 'm') {
      const std::size_t n = run(lc);
      const Tok kind = lc == 'y' ? Tok::kYear : lc == 'd' ? Tok::kDay : lc == 'h' ? Tok::kHour
                       : lc == 's' ? Tok::kSecond : Tok::kMonth;
      int width = static_cast<int>(n);
      if (kind == Tok::kYear) width = n <= 2 ? 2 : 4;
      t.push_back({kind, width, {}});
      i += n;
    } else if (lc == 'e' && i + 1 < code.size() && (code[i + 1] == '+' || code[i + 1] == '-')) {
      t.push_back({Tok::kExp, 1, std::string(1, code[i + 1])});
      i += 2;
    } else if (c == '0' || c == '#' || c == '?') {
      t.push_back({c == '0' ? Tok::kZero : c == '#' ? Tok::kHash : Tok::kQuestion});
      ++i;
    } else if (c == '.') {
      t.push_back({Tok::kPoint});
      ++i;
    } else if (c == ',') {
      t.push_back({Tok::kComma});
      ++i;
    } else if (c == '%') {
      t.push_back({Tok::kPercent});
      ++i;
    } else if (c == '/') {
      t.push_back({Tok::kSlash});
      ++i;
    } else if (c == '@') {
      t.push_back({Tok::kText});
      ++i;
    } else {
      const std::size_t n = CharLen(c);
      AddLiteral(t, code.substr(i, n));
      i += n;
    }
  }

  for (const auto& tok : t) {
    switch (tok.kind) {
      case Tok::kYear: case Tok::kMonth: case Tok::kDay: case Tok::kHour: case Tok::kSecond:
      case Tok::kElapsedH: case Tok::kElapsedM: case Tok::kElapsedS: case Tok::kAmPm:
        s.is_date = true;
        break;
      default:
        break;
    }
  }
  if (!s.is_date) return s;

  // In a date format: "m" after an hour or before seconds is minutes; a
  // point followed by zeros after seconds is a fraction of a second; the
  // other number characters are literal.
  auto date_kind = [](Tok k) {
    return k == Tok::kYear || k == Tok::kMonth || k == Tok::kDay || k == Tok::kHour ||
           k == Tok::kSecond || k == Tok::kElapsedH || k == Tok::kElapsedM || k == Tok::kElapsedS;
  };
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t[k].kind != Tok::kMonth || t[k].width > 2) continue;
    bool minute = false;
    for (std::size_t j = k; j-- > 0;) {
      if (!date_kind(t[j].kind)) continue;
      minute = t[j].kind == Tok::kHour || t[j].kind == Tok::kElapsedH;
      break;
    }
    for (std::size_t j = k + 1; !minute && j < t.size(); ++j) {
      if (!date_kind(t[j].kind)) continue;
      minute = t[j].kind == Tok::kSecond || t[j].kind == Tok::kElapsedS;
      break;
    }
    if (minute) t[k].kind = Tok::kMinute;
  }
  std::vector<Token> out;
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t[k].kind == Tok::kPoint && k + 1 < t.size() && t[k + 1].kind == Tok::kZero) {
      int digits = 0;
      while (k + 1 < t.size() && t[k + 1].kind == Tok::kZero) {
        ++digits;
        ++k;
      }
      out.push_back({Tok::kSubSecond, std::min(digits, 3), {}});
      continue;
    }
    switch (t[k].kind) {
      case Tok::kZero: AddLiteral(out, "0"); break;
      case Tok::kHash: AddLiteral(out, "#"); break;
      case Tok::kQuestion: AddLiteral(out, "?"); break;
      case Tok::kPoint: AddLiteral(out, "."); break;
      case Tok::kComma: AddLiteral(out, ","); break;
      case Tok::kPercent: AddLiteral(out, "%"); break;
      case Tok::kSlash: AddLiteral(out, "/"); break;
      case Tok::kExp: AddLiteral(out, "E" + t[k].text); break;
      default: out.push_back(std::move(t[k])); break;
    }
  }
  s.tokens = std::move(out);
  return s;
}


bool IsDigitTok(Tok k) { return k == Tok::kZero || k == Tok::kHash || k == Tok::kQuestion; }

// Finds where the parts of a number stand in a section that is not a date.
void LayOut(Section& s) {
  const auto& t = s.tokens;
  NumberLayout& l = s.layout;
  const std::size_t none = t.size();
  l.point = l.exp = l.slash = none;
  for (std::size_t k = 0; k < t.size(); ++k) {
    switch (t[k].kind) {
      case Tok::kPoint: if (l.point == none && l.exp == none) l.point = k; break;
      case Tok::kExp: if (l.exp == none) l.exp = k; break;
      case Tok::kSlash: if (l.slash == none) l.slash = k; break;
      case Tok::kPercent: ++l.percents; break;
      case Tok::kGeneral: l.has_general = true; break;
      case Tok::kZero: case Tok::kHash: case Tok::kQuestion: l.any_digit = true; break;
      default: break;
    }
  }
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t[k].kind != Tok::kComma) continue;
    // A comma between digit placeholders groups; commas right after the
    // last placeholder of the integer part scale by 1000 each.
    const bool before = k > 0 && IsDigitTok(t[k - 1].kind);
    const bool after = k + 1 < t.size() && IsDigitTok(t[k + 1].kind);
    if (before && after) l.grouping = true;
    else if (before || (k > 0 && t[k - 1].kind == Tok::kComma)) ++l.scale;
  }
  if (!l.any_digit) return;

  if (l.slash < none && l.slash > 0 && IsDigitTok(t[l.slash - 1].kind)) {
    // Numerator placeholders end at the slash; the denominator is the
    // placeholders after it, or a fixed number written there.
    l.fraction = true;
    l.num_begin = l.slash;
    while (l.num_begin > 0 && IsDigitTok(t[l.num_begin - 1].kind)) --l.num_begin;
    l.den_end = l.slash + 1;
    while (l.den_end < none && IsDigitTok(t[l.den_end].kind)) ++l.den_end;
    l.den_places = l.den_end - l.slash - 1;
    if (l.den_places == 0 && l.den_end < none && t[l.den_end].kind == Tok::kLiteral) {
      const std::string& text = t[l.den_end].text;
      std::int64_t fixed = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), fixed);
      // Up to 2^53 the numerator is computed exactly in a double.
      if (ec == std::errc() && fixed > 0 && fixed <= (std::int64_t{1} << 53)) {
        l.fixed_den = fixed;
        ++l.den_end;
      }
    }
    l.max_den = 1;
    const std::size_t digits = std::clamp<std::size_t>(l.den_places, 1, kMaxDenominatorDigits);
    for (std::size_t i = 0; i < digits; ++i) l.max_den *= 10;
    l.max_den -= 1;
    // Placeholders before the numerator, apart from it, hold the whole part.
    for (std::size_t j = 0; j < l.num_begin; ++j) {
      if (IsDigitTok(t[j].kind)) l.whole_places.push_back(j);
    }
    return;
  }

  // Placeholders of the integer part, the fraction and the exponent.
  l.int_end = std::min(l.point, l.exp);
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (!IsDigitTok(t[k].kind)) continue;
    if (k < l.int_end) l.int_places.push_back(k);
    else if (k < l.exp) l.frac_places.push_back(k);
    else l.exp_places.push_back(k);
  }
  for (std::size_t p = 1; p < l.int_places.size(); ++p) {
    for (std::size_t k = l.int_places[p - 1] + 1; k < l.int_places[p]; ++k) {
      if (t[k].kind == Tok::kLiteral) l.interleaved = true;
    }
  }
  for (std::size_t p = 0; p < l.int_places.size(); ++p) {
    if (t[l.int_places[p]].kind == Tok::kZero) {
      l.zeros = l.int_places.size() - p;
      break;
    }
  }
  l.engineering = l.int_places.size() > 1 && t[l.int_places.front()].kind == Tok::kHash;
}

// Reads one section of a code and finds its layout.
Section CompileSection(std::string_view code) {
  Section s = ParseSection(code);
  if (s.is_date) {
    for (const auto& tok : s.tokens) {
      if (tok.kind == Tok::kSubSecond) s.sub_digits = std::max(s.sub_digits, tok.width);
      if (tok.kind == Tok::kAmPm) s.twelve_hour = true;
    }
  } else {
    LayOut(s);
  }
  return s;
}

// The number in the form a cell shows under "General": up to 15 significant
// digits, shortest form. v is finite.
std::string GeneralText(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, end);
  // More than 15 significant digits only repeat binary noise.
  std::size_t digits = 0;
  for (char c : out) {
    if (c == 'e') break;
    if (strings::IsDigit(c)) ++digits;
  }
  if (digits > 16) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    out.assign(buf, r.ptr);
    if (out.find('e') == std::string::npos && out.find('.') != std::string::npos) {
      while (out.back() == '0') out.pop_back();
      if (out.back() == '.') out.pop_back();
    }
  }
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

void AppendPadded(std::string& out, std::int64_t v, int width) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const auto n = static_cast<int>(r.ptr - buf);
  if (n < width) out.append(static_cast<std::size_t>(width - n), '0');
  out.append(buf, r.ptr);
}

// The largest serial a date format can show: 31 December 9999.
constexpr double kMaxSerial = 2958466.0;

std::optional<std::string> FormatDate(double v, const Section& s) {
  if (!(v >= 0 && v < kMaxSerial)) return std::nullopt;
  std::int64_t unit = 1;
  for (int i = 0; i < s.sub_digits; ++i) unit *= 10;
  const std::int64_t per_day = 86400 * unit;
  const auto total = static_cast<std::int64_t>(std::llround(v * static_cast<double>(per_day)));
  const std::int64_t days = total / per_day;
  const std::int64_t in_day = total % per_day;
  const std::int64_t secs = in_day / unit;
  const std::int64_t sub = in_day % unit;
  const std::int64_t hour = secs / 3600, minute = secs / 60 % 60, second = secs % 60;

  // Day 0 shows as 0 January 1900 and day 60 as the 29 February 1900 that
  // the 1900 system counts.
  timefmt::CivilDate date{1900, 1, 0};
  if (days == 60) {
    date = {1900, 2, 29};
  } else if (days > 0) {
    const std::int64_t epoch = timefmt::DaysFromCivil(1899, 12, days < 60 ? 31 : 30);
    date = timefmt::CivilFromDays(epoch + days);
  }
  const std::int64_t weekday = (days + 6) % 7;

  std::string out;
  for (const auto& tok : s.tokens) {
    switch (tok.kind) {
      case Tok::kLiteral: out += tok.text; break;
      case Tok::kYear:
        if (tok.width == 2) AppendPadded(out, date.year % 100, 2);
        else AppendPadded(out, date.year, 4);
        break;
      case Tok::kMonth:
        if (tok.width <= 2) AppendPadded(out, date.month, tok.width);
        else if (tok.width == 3) out += kMonths[date.month - 1].substr(0, 3);
        else if (tok.width == 4) out += kMonths[date.month - 1];
        else out += kMonths[date.month - 1][0];
        break;
      case Tok::kDay:
        if (tok.width <= 2) AppendPadded(out, date.day, tok.width);
        else if (tok.width == 3) out += kWeekdays[weekday].substr(0, 3);
        else out += kWeekdays[weekday];
        break;
      case Tok::kHour: {
        std::int64_t h = hour;
        if (s.twelve_hour) h = h % 12 == 0 ? 12 : h % 12;
        AppendPadded(out, h, std::min(tok.width, 2));
        break;
      }
      case Tok::kMinute: AppendPadded(out, minute, std::min(tok.width, 2)); break;
      case Tok::kSecond: AppendPadded(out, second, std::min(tok.width, 2)); break;
      case Tok::kSubSecond: {
        std::int64_t frac = sub;
        for (int i = tok.width; i < s.sub_digits; ++i) frac /= 10;
        out += '.';
        AppendPadded(out, frac, tok.width);
        break;
      }
      case Tok::kElapsedH: AppendPadded(out, days * 24 + hour, tok.width); break;
      case Tok::kElapsedM: AppendPadded(out, (days * 24 + hour) * 60 + minute, tok.width); break;
      case Tok::kElapsedS: AppendPadded(out, total / unit, tok.width); break;
      case Tok::kAmPm: {
        const bool pm = hour >= 12;
        if (tok.width == 5) {
          out += pm ? tok.text.substr(3, 2) : tok.text.substr(0, 2);
        } else {
          out += pm ? tok.text.substr(2, 1) : tok.text.substr(0, 1);
        }
        break;
      }
      case Tok::kGeneral: out += GeneralText(v); break;
      default: break;
    }
  }
  return out;
}

// Puts digits into the placeholders at positions (left to right, of tokens),
// right-aligned; spare digits go to the first placeholder. Literals between
// placeholders stay in place. Returns the text per token position.
void FillInteger(const std::vector<Token>& tokens, const std::vector<std::size_t>& places,
                 std::string_view digits, std::vector<std::string>& slot) {
  std::size_t d = digits.size();
  for (std::size_t p = places.size(); p-- > 0;) {
    const Token& tok = tokens[places[p]];
    std::string& out = slot[places[p]];
    if (d > 0) {
      out = std::string(1, digits[--d]);
      if (p == 0) out.insert(0, digits.substr(0, d)), d = 0;
    } else if (tok.kind == Tok::kZero) {
      out = "0";
    } else if (tok.kind == Tok::kQuestion) {
      out = " ";
    }
  }
}

std::string Group(std::string_view digits) {
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The fraction num/den closest to x (0 <= x < 1) with den <= max_den (at
// most 2^53); of two whose distances differ by no more than 1e-12 (the
// noise of the arithmetic), the one with the smaller denominator.
//
// Walks the Stern-Brocot tree towards x in runs, which are the terms of the
// continued fraction of x: lo and hi are the closest fractions below (or
// at) and above x found so far, and each run moves one of them as far
// towards x as it can go. The walk ends when the next fraction between them
// would need a larger denominator; lo and hi are then the best
// approximations from each side. The work grows with the number of digits
// of max_den, not with max_den. Whether p/q lies at or below x is decided
// exactly: fma rounds x*q - p once, which keeps its sign.
void BestFraction(double x, std::int64_t max_den, std::int64_t& num, std::int64_t& den) {
  const double limit = static_cast<double>(max_den);
  auto at_or_below = [x](double p, double q) { return std::fma(x, q, -p) >= 0; };
  double a = 0, b = 1;  // lo = a/b <= x
  double c = 1, d = 1;  // hi = c/d > x
  for (;;) {
    // Raise lo by k steps to (a + k c)/(b + k d) while it stays at or below
    // x: k <= (x b - a) / (c - x d), estimated, then made exact.
    double k = std::floor(std::fma(x, b, -a) / -std::fma(x, d, -c));
    k = std::clamp(k, 0.0, std::floor((limit - b) / d));
    while (k > 0 && !at_or_below(a + k * c, b + k * d)) --k;
    while (b + (k + 1) * d <= limit && at_or_below(a + (k + 1) * c, b + (k + 1) * d)) ++k;
    a += k * c;
    b += k * d;
    // Lower hi to (c + j a)/(d + j b) while it stays above x.
    const double gap = std::fma(x, b, -a);  // x b - a >= 0
    double j = gap > 0 ? std::floor(-std::fma(x, d, -c) / gap) : std::floor((limit - d) / b);
    j = std::clamp(j, 0.0, std::floor((limit - d) / b));
    while (j > 0 && at_or_below(c + j * a, d + j * b)) --j;
    while (d + (j + 1) * b <= limit && !at_or_below(c + (j + 1) * a, d + (j + 1) * b)) ++j;
    c += j * a;
    d += j * b;
    if (k == 0 && j == 0) break;
  }
  const double below = std::fabs(x - a / b);
  const double above = std::fabs(x - c / d);
  const bool take_lo = std::fabs(below - above) <= 1e-12 ? b <= d : below < above;
  num = static_cast<std::int64_t>(take_lo ? a : c);
  den = static_cast<std::int64_t>(take_lo ? b : d);
}

// v as a fraction; nullopt when the numerator of a fraction without a whole
// part is beyond the range of a double.
std::optional<std::string> FormatFraction(double v, const Section& s) {
  const auto& t = s.tokens;
  const NumberLayout& l = s.layout;
  const bool has_whole = !l.whole_places.empty();
  double whole = std::floor(v);
  const double frac = v - whole;
  std::int64_t num = 0, den = 1;
  if (l.fixed_den > 0) {
    den = l.fixed_den;
    num = static_cast<std::int64_t>(std::round(frac * static_cast<double>(den)));
  } else {
    BestFraction(frac, l.max_den, num, den);
  }
  if (num == den) {
    whole += 1;
    num = 0;
  }
  // Without a whole part the fraction holds all of v: whole * den + num,
  // exact below 2^53 and to the double's precision above.
  std::string numerator;
  if (!has_whole) {
    const double all = whole * static_cast<double>(den) + static_cast<double>(num);
    if (!std::isfinite(all)) return std::nullopt;
    numerator = fmt::format("{:.0f}", all);
  } else {
    numerator = std::to_string(num);
  }

  std::vector<std::string> slot(t.size());
  if (has_whole) {
    const std::string digits = whole > 0 ? fmt::format("{:.0f}", whole) : "";
    FillInteger(t, l.whole_places, digits, slot);
  }
  std::string out;
  for (std::size_t j = 0; j < l.num_begin; ++j) {
    out += t[j].kind == Tok::kLiteral ? t[j].text : slot[j];
  }
  const std::size_t num_places = l.slash - l.num_begin;
  if (num == 0 && has_whole) {
    // A whole number: blanks where the fraction would be.
    out.append(num_places + 1 + std::max<std::size_t>(l.den_places, l.fixed_den > 0 ? 1 : 0), ' ');
  } else {
    if (numerator.size() < num_places) out.append(num_places - numerator.size(), ' ');
    out += numerator;
    out += '/';
    const std::string d = std::to_string(den);
    out += d;
    if (d.size() < l.den_places) out.append(l.den_places - d.size(), ' ');
  }
  for (std::size_t j = l.den_end; j < t.size(); ++j) {
    if (t[j].kind == Tok::kLiteral) out += t[j].text;
  }
  return out;
}

// The decimal digits of a positive finite number, to the 15 significant
// digits a spreadsheet keeps: the value is 0.digits × 10^point.
struct Decimal {
  char digits[15];
  int point;
};

Decimal ToDecimal(double v) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
  // "d.ddddddddddddddde±x"
  Decimal out;
  out.digits[0] = buf[0];
  std::copy(buf + 2, buf + 16, out.digits + 1);
  const char* e = buf + 17;  // past the "e"
  int exp10 = 0;
  std::from_chars(e + (*e == '+'), r.ptr, exp10);
  out.point = exp10 + 1;
  return out;
}

// The number dec (zero when null) with its decimal point moved to `point`
// digits from the left of its digits, written with `decimals` digits after
// the point, as "123.45": rounded half away from zero as a spreadsheet
// shows it.
std::string Fixed(const Decimal* dec, int point, int decimals) {
  std::string d;
  const int keep = point + decimals;  // digits that stay
  if (dec != nullptr && keep >= 0) {
    d.assign(dec->digits, sizeof dec->digits);
    if (static_cast<int>(d.size()) <= keep) d.append(static_cast<std::size_t>(keep) + 1 - d.size(), '0');
    const bool up = d[static_cast<std::size_t>(keep)] >= '5';
    d.resize(static_cast<std::size_t>(keep));
    if (up) {
      int i = keep - 1;
      for (; i >= 0 && d[static_cast<std::size_t>(i)] == '9'; --i) d[static_cast<std::size_t>(i)] = '0';
      if (i >= 0) ++d[static_cast<std::size_t>(i)];
      else d.insert(0, "1");
    }
  }
  // d now counts units of 10^-decimals.
  if (static_cast<int>(d.size()) < decimals + 1) d.insert(0, static_cast<std::size_t>(decimals) + 1 - d.size(), '0');
  const std::size_t int_len = d.size() - static_cast<std::size_t>(decimals);
  const std::size_t nonzero = std::min(d.find_first_not_of('0'), int_len - 1);
  std::string out = d.substr(nonzero, int_len - nonzero);
  if (decimals > 0) {
    out += '.';
    out.append(d, int_len);
  }
  return out;
}

// v (not negative) in a section that is not a date; nullopt when the value
// the section shows is not finite (a percentage of a huge number).
std::optional<std::string> FormatPlain(double v, const Section& s) {
  const auto& t = s.tokens;
  const NumberLayout& l = s.layout;
  for (int i = 0; i < l.percents && std::isfinite(v); ++i) v *= 100;
  for (int i = 0; i < l.scale && v != 0; ++i) v /= 1000;
  if (!std::isfinite(v)) return std::nullopt;

  if (!l.any_digit) {
    std::string out;
    for (const auto& tok : t) {
      if (tok.kind == Tok::kLiteral) out += tok.text;
      else if (tok.kind == Tok::kGeneral) out += GeneralText(v);
      else if (tok.kind == Tok::kPercent) out += '%';
    }
    if (!l.has_general && out.empty()) return GeneralText(v);
    return out;
  }
  if (l.fraction) return FormatFraction(v, s);

  const Decimal dec = v > 0 ? ToDecimal(v) : Decimal{};
  const Decimal* digits = v > 0 ? &dec : nullptr;
  const int decimals = static_cast<int>(l.frac_places.size());
  int point = dec.point;
  int exponent = 0;
  std::string fixed;
  if (l.exp < t.size() && v != 0) {
    // The exponent leaves int_digits digits before the point, or in
    // engineering form a multiple of int_digits; moving the point is exact
    // on the decimal digits.
    const int int_digits = static_cast<int>(std::max<std::size_t>(l.int_places.size(), 1));
    const int exp10 = dec.point - 1;
    if (l.engineering) {
      exponent = (exp10 >= 0 ? exp10 : exp10 - int_digits + 1) / int_digits * int_digits;
    } else {
      exponent = exp10 - (int_digits - 1);
    }
    point = dec.point - exponent;
    fixed = Fixed(digits, point, decimals);
    // Rounding may carry the mantissa to the next power of ten.
    const std::size_t whole_len = std::min(fixed.find('.'), fixed.size());
    if (!l.engineering && whole_len > static_cast<std::size_t>(int_digits)) {
      exponent += 1;
      point -= 1;
      fixed = Fixed(digits, point, decimals);
    }
    if (l.has_general) v /= std::pow(10.0, exponent);
  } else {
    fixed = Fixed(digits, point, decimals);
  }

  const auto dot = fixed.find('.');
  std::string int_digits = fixed.substr(0, dot);
  std::string frac_digits = dot == std::string::npos ? "" : fixed.substr(dot + 1);
  if (int_digits == "0") int_digits.clear();

  std::vector<std::string> slot(t.size());
  if (!l.int_places.empty()) {
    if (l.grouping && !l.interleaved) {
      // Pad to the number of zero placeholders, then group.
      if (int_digits.size() < l.zeros) int_digits.insert(0, l.zeros - int_digits.size(), '0');
      slot[l.int_places.front()] = Group(int_digits);
    } else {
      FillInteger(t, l.int_places, int_digits, slot);
    }
  }
  // Fraction digits left to right; trailing zeros drop for "#" and blank for "?".
  std::size_t keep = frac_digits.size();
  while (keep > 0 && frac_digits[keep - 1] == '0' && t[l.frac_places[keep - 1]].kind != Tok::kZero) --keep;
  for (std::size_t p = 0; p < l.frac_places.size(); ++p) {
    if (p < keep) slot[l.frac_places[p]] = std::string(1, frac_digits[p]);
    else if (t[l.frac_places[p]].kind == Tok::kQuestion) slot[l.frac_places[p]] = " ";
  }
  if (!l.exp_places.empty()) {
    FillInteger(t, l.exp_places, std::to_string(exponent < 0 ? -exponent : exponent), slot);
  }

  // Without integer placeholders ("#.00" keeps 0 out, ".00" has no room)
  // whole digits go right before the point.
  const std::string leading = l.int_places.empty() ? int_digits : std::string();
  std::string out;
  for (std::size_t k = 0; k < t.size(); ++k) {
    const Token& tok = t[k];
    if (k == l.int_end) out += leading;
    switch (tok.kind) {
      case Tok::kLiteral: out += tok.text; break;
      case Tok::kPercent: out += '%'; break;
      case Tok::kPoint: out += k == l.point ? "." : ""; break;
      case Tok::kExp: out += exponent < 0 ? "E-" : tok.text == "+" ? "E+" : "E"; break;
      case Tok::kGeneral: out += GeneralText(v); break;
      case Tok::kZero: case Tok::kHash: case Tok::kQuestion: out += slot[k]; break;
      default: break;
    }
  }
  if (l.int_end >= t.size()) out += leading;
  return out;
}

// "General", and a stored number shown as written, less binary noise.
std::string FormatGeneral(std::string_view raw, double v) {
  std::string general = GeneralText(v);
  return general.size() < raw.size() ? general : std::string(raw);
}

}  // namespace

// The compiled form of a code: its sections, read once.
struct NumberFormat::Compiled {
  std::vector<Section> sections;  // 1 to kMaxSections
  std::size_t numeric = 1;        // sections that format numbers (at most 3)
  bool conditional = false;       // some numeric section has a [condition]
};

std::optional<std::string_view> BuiltInNumFmt(std::int64_t id) {
  if (id < 0 || id >= static_cast<std::int64_t>(kBuiltIn.size())) return std::nullopt;
  if (kBuiltIn[static_cast<std::size_t>(id)].empty()) return std::nullopt;
  return kBuiltIn[static_cast<std::size_t>(id)];
}

std::optional<double> ParseCellNumber(std::string_view raw) {
  // Stored numbers are plain decimals: no infinities, NaN or hex floats.
  const auto v = strings::ParseFloat(raw);
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::string FormatNumber(std::string_view raw, std::string_view code) {
  return NumberFormat::Compile(code).Format(raw);
}

NumberFormat NumberFormat::Compile(std::string_view code) {
  NumberFormat f;
  f.code_ = std::string(code);
  // "General" and codes too long to read leave compiled_ empty: General.
  if (code.empty() || code.size() > kMaxCodeBytes || strings::EqualFold(code, "general")) return f;
  auto c = std::make_shared<Compiled>();
  for (std::string_view part : SplitSections(code)) c->sections.push_back(CompileSection(part));
  c->numeric = std::min<std::size_t>(c->sections.size(), 3);
  for (std::size_t i = 0; i < c->numeric; ++i) c->conditional |= c->sections[i].condition.has_value();
  f.compiled_ = std::move(c);
  return f;
}

std::string NumberFormat::Format(std::string_view raw) const {
  const auto value = ParseCellNumber(raw);
  if (!value) return std::string(raw);
  const double v = *value;
  if (!compiled_) return FormatGeneral(raw, v);
  const Compiled& c = *compiled_;

  // Choose the section: by conditions when the code has them, else by sign.
  std::size_t pick = 0;
  bool abs_value = false;
  if (c.conditional) {
    pick = c.numeric - 1;
    for (std::size_t i = 0; i < c.numeric; ++i) {
      if (!c.sections[i].condition || c.sections[i].condition->Holds(v)) {
        pick = i;
        break;
      }
    }
    abs_value = pick > 0 && v < 0;
  } else if (c.numeric >= 2 && v < 0) {
    pick = 1;
    abs_value = true;
  } else if (c.numeric >= 3 && v == 0) {
    pick = 2;
  }
  const Section& s = c.sections[pick];
  const double shown = abs_value ? -v : v;

  if (s.is_date) {
    auto date = FormatDate(shown, s);
    return date ? std::move(*date) : std::string(raw);
  }
  auto plain = FormatPlain(shown < 0 ? -shown : shown, s);
  if (!plain) return std::string(raw);
  std::string& out = *plain;
  if (shown < 0) {
    // A negative value in a section of its own sign shows its minus sign,
    // unless rounding made it zero.
    bool nonzero = false;
    for (char ch : out) nonzero |= ch >= '1' && ch <= '9';
    if (nonzero) out.insert(0, "-");
  }
  return std::move(out);
}

}  // namespace platform::xlsx
