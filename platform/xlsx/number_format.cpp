#include "platform/xlsx/number_format.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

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

struct Section {
  std::vector<Token> tokens;
  std::optional<Condition> condition;
  bool is_date = false;
};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(s[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

// The length of the UTF-8 character that begins with c.
std::size_t CharLen(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
}

// Splits code into its sections at ";" outside quotes, brackets and escapes.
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
  const char first = Lower(inner[0]);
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
    const char lc = Lower(c);
    auto run = [&](char letter) {
      std::size_t n = 0;
      while (i + n < code.size() && Lower(code[i + n]) == letter) ++n;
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
    } else if (StartsWithNoCase(code.substr(i), "general")) {
      t.push_back({Tok::kGeneral});
      i += 7;
    } else if (StartsWithNoCase(code.substr(i), "am/pm")) {
      t.push_back({Tok::kAmPm, 5, std::string(code.substr(i, 5))});
      i += 5;
    } else if (StartsWithNoCase(code.substr(i), "a/p")) {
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

// The number in the form a cell shows under "General": up to 15 significant
// digits, shortest form.
std::string GeneralText(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, end);
  // More than 15 significant digits only repeat binary noise.
  std::size_t digits = 0;
  for (char c : out) {
    if (c == 'e') break;
    if (c >= '0' && c <= '9') ++digits;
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
  const std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// The largest serial a date format can show: 31 December 9999.
constexpr double kMaxSerial = 2958466.0;

std::optional<std::string> FormatDate(double v, const Section& s) {
  if (v < 0 || v >= kMaxSerial) return std::nullopt;
  int sub_digits = 0;
  bool twelve_hour = false;
  for (const auto& tok : s.tokens) {
    if (tok.kind == Tok::kSubSecond) sub_digits = std::max(sub_digits, tok.width);
    if (tok.kind == Tok::kAmPm) twelve_hour = true;
  }
  std::int64_t unit = 1;
  for (int i = 0; i < sub_digits; ++i) unit *= 10;
  const std::int64_t per_day = 86400 * unit;
  const auto total = static_cast<std::int64_t>(std::llround(v * static_cast<double>(per_day)));
  const std::int64_t days = total / per_day;
  const std::int64_t in_day = total % per_day;
  const std::int64_t secs = in_day / unit;
  const std::int64_t sub = in_day % unit;
  const std::int64_t hour = secs / 3600, minute = secs / 60 % 60, second = secs % 60;

  // Day 0 shows as 0 January 1900 and day 60 as the 29 February 1900 that
  // the 1900 system counts.
  std::int64_t year = 1900;
  unsigned month = 1, day = 0;
  if (days == 60) {
    month = 2;
    day = 29;
  } else if (days > 0) {
    const std::int64_t epoch = DaysFromCivil(1899, 12, days < 60 ? 31 : 30);
    CivilFromDays(epoch + days, year, month, day);
  }
  const std::int64_t weekday = (days + 6) % 7;

  std::string out;
  for (const auto& tok : s.tokens) {
    switch (tok.kind) {
      case Tok::kLiteral: out += tok.text; break;
      case Tok::kYear:
        if (tok.width == 2) AppendPadded(out, year % 100, 2);
        else AppendPadded(out, year, 4);
        break;
      case Tok::kMonth:
        if (tok.width <= 2) AppendPadded(out, month, tok.width);
        else if (tok.width == 3) out += kMonths[month - 1].substr(0, 3);
        else if (tok.width == 4) out += kMonths[month - 1];
        else out += kMonths[month - 1][0];
        break;
      case Tok::kDay:
        if (tok.width <= 2) AppendPadded(out, day, tok.width);
        else if (tok.width == 3) out += kWeekdays[weekday].substr(0, 3);
        else out += kWeekdays[weekday];
        break;
      case Tok::kHour: {
        std::int64_t h = hour;
        if (twelve_hour) h = h % 12 == 0 ? 12 : h % 12;
        AppendPadded(out, h, std::min(tok.width, 2));
        break;
      }
      case Tok::kMinute: AppendPadded(out, minute, std::min(tok.width, 2)); break;
      case Tok::kSecond: AppendPadded(out, second, std::min(tok.width, 2)); break;
      case Tok::kSubSecond: {
        std::int64_t frac = sub;
        for (int i = tok.width; i < sub_digits; ++i) frac /= 10;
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

bool IsDigitTok(Tok k) { return k == Tok::kZero || k == Tok::kHash || k == Tok::kQuestion; }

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

// The best fraction num/den of x (0 <= x < 1) with den below max_den.
void BestFraction(double x, std::int64_t max_den, std::int64_t& num, std::int64_t& den) {
  num = 0;
  den = 1;
  double best = x;
  for (std::int64_t q = 1; q <= max_den; ++q) {
    const auto p = static_cast<std::int64_t>(std::llround(x * static_cast<double>(q)));
    const double err = std::fabs(x - static_cast<double>(p) / static_cast<double>(q));
    if (err < best - 1e-12) {
      best = err;
      num = p;
      den = q;
    }
  }
}

std::string FormatFraction(double v, const Section& s, std::size_t slash) {
  const auto& t = s.tokens;
  // Numerator placeholders end at the slash; the denominator is the
  // placeholders after it, or a fixed number written there.
  std::size_t num_begin = slash;
  while (num_begin > 0 && IsDigitTok(t[num_begin - 1].kind)) --num_begin;
  std::size_t den_end = slash + 1;
  while (den_end < t.size() && IsDigitTok(t[den_end].kind)) ++den_end;
  const std::size_t den_places = den_end - slash - 1;
  std::int64_t fixed_den = 0;
  if (den_places == 0 && den_end < t.size() && t[den_end].kind == Tok::kLiteral) {
    std::from_chars(t[den_end].text.data(), t[den_end].text.data() + t[den_end].text.size(), fixed_den);
    if (fixed_den > 0) ++den_end;
  }
  // Placeholders before the numerator, apart from it, hold the whole part.
  std::vector<std::size_t> whole_places;
  for (std::size_t j = 0; j < num_begin; ++j) {
    if (IsDigitTok(t[j].kind)) whole_places.push_back(j);
  }
  const bool has_whole = !whole_places.empty();
  double whole = has_whole ? std::floor(v) : 0;
  const double frac = v - whole;
  std::int64_t num = 0, den = 1;
  if (fixed_den > 0) {
    den = fixed_den;
    num = std::llround(frac * static_cast<double>(den));
  } else {
    std::int64_t max_den = 1;
    for (std::size_t i = 0; i < std::max<std::size_t>(den_places, 1); ++i) max_den *= 10;
    BestFraction(frac, max_den - 1, num, den);
  }
  if (num == den && has_whole) {
    whole += 1;
    num = 0;
  }
  if (!has_whole) num += static_cast<std::int64_t>(whole) * den;

  std::vector<std::string> slot(t.size());
  if (has_whole) {
    const std::string digits = whole > 0 ? fmt::format("{:.0f}", whole) : "";
    FillInteger(t, whole_places, digits, slot);
  }
  std::string out;
  for (std::size_t j = 0; j < num_begin; ++j) {
    out += t[j].kind == Tok::kLiteral ? t[j].text : slot[j];
  }
  const std::size_t num_places = slash - num_begin;
  if (num == 0 && has_whole) {
    // A whole number: blanks where the fraction would be.
    out.append(num_places + 1 + std::max<std::size_t>(den_places, fixed_den > 0 ? 1 : 0), ' ');
  } else {
    const std::string n = std::to_string(num);
    if (n.size() < num_places) out.append(num_places - n.size(), ' ');
    out += n + "/";
    const std::string d = std::to_string(den);
    out += d;
    if (d.size() < den_places) out.append(den_places - d.size(), ' ');
  }
  for (std::size_t j = den_end; j < t.size(); ++j) {
    if (t[j].kind == Tok::kLiteral) out += t[j].text;
  }
  return out;
}

// v (not negative) with `decimals` digits after the point, as "123.45":
// first taken to the 15 significant digits a spreadsheet keeps, then
// rounded half away from zero as a spreadsheet shows it.
std::string Fixed(double v, int decimals) {
  std::string d;
  int point = 0;  // digits of d before the decimal point
  if (v > 0) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const auto e = sci.find('e');
    d.assign(1, sci[0]);
    d.append(sci.substr(2, e - 2));
    int exp10 = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
    point = exp10 + 1;
  }
  const int keep = point + decimals;  // digits that stay
  if (keep < 0 || d.empty()) {
    d.clear();
  } else {
    while (static_cast<int>(d.size()) <= keep) d += '0';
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
  while (static_cast<int>(d.size()) < decimals + 1) d.insert(0, "0");
  const std::size_t int_len = d.size() - static_cast<std::size_t>(decimals);
  std::string out = d.substr(0, int_len);
  const auto nonzero = out.find_first_not_of('0');
  out = nonzero == std::string::npos ? "0" : out.substr(nonzero);
  if (decimals > 0) out += "." + d.substr(int_len);
  return out;
}

std::string FormatPlain(double v, const Section& s) {
  const auto& t = s.tokens;
  std::size_t point = t.size(), exp = t.size(), slash = t.size();
  bool grouping = false, any_digit = false;
  int percents = 0, scale = 0;
  for (std::size_t k = 0; k < t.size(); ++k) {
    switch (t[k].kind) {
      case Tok::kPoint: if (point == t.size() && exp == t.size()) point = k; break;
      case Tok::kExp: if (exp == t.size()) exp = k; break;
      case Tok::kSlash: if (slash == t.size()) slash = k; break;
      case Tok::kPercent: ++percents; break;
      case Tok::kZero: case Tok::kHash: case Tok::kQuestion: any_digit = true; break;
      default: break;
    }
  }
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t[k].kind != Tok::kComma) continue;
    // A comma between digit placeholders groups; commas right after the
    // last placeholder of the integer part scale by 1000 each.
    const bool before = k > 0 && IsDigitTok(t[k - 1].kind);
    const bool after = k + 1 < t.size() && IsDigitTok(t[k + 1].kind);
    if (before && after) grouping = true;
    else if (before || (k > 0 && t[k - 1].kind == Tok::kComma)) ++scale;
  }
  for (int i = 0; i < percents; ++i) v *= 100;
  for (int i = 0; i < scale; ++i) v /= 1000;

  bool has_general = false;
  for (const auto& tok : t) has_general |= tok.kind == Tok::kGeneral;
  if (!any_digit) {
    std::string out;
    for (const auto& tok : t) {
      if (tok.kind == Tok::kLiteral) out += tok.text;
      else if (tok.kind == Tok::kGeneral) out += GeneralText(v);
      else if (tok.kind == Tok::kPercent) out += '%';
    }
    if (!has_general && out.empty()) return GeneralText(v);
    return out;
  }
  if (slash < t.size() && slash > 0 && IsDigitTok(t[slash - 1].kind)) return FormatFraction(v, s, slash);

  // Placeholders of the integer part, the fraction and the exponent.
  const std::size_t int_end = std::min(point, exp);
  std::vector<std::size_t> int_places, frac_places, exp_places;
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (!IsDigitTok(t[k].kind)) continue;
    if (k < int_end) int_places.push_back(k);
    else if (k < exp) frac_places.push_back(k);
    else exp_places.push_back(k);
  }

  std::int64_t exponent = 0;
  if (exp < t.size() && v != 0) {
    const int int_digits = static_cast<int>(std::max<std::size_t>(int_places.size(), 1));
    exponent = static_cast<std::int64_t>(std::floor(std::log10(v)));
    if (int_digits > 1 && t[int_places.front()].kind == Tok::kHash) {
      exponent = static_cast<std::int64_t>(std::floor(static_cast<double>(exponent) / int_digits)) * int_digits;
    } else {
      exponent -= int_digits - 1;
    }
    v /= std::pow(10.0, static_cast<double>(exponent));
    // Rounding may carry the mantissa to the next power of ten.
    const double rounded = std::stod(Fixed(v, static_cast<int>(frac_places.size())));
    if (rounded >= std::pow(10.0, int_digits) && !(int_digits > 1 && t[int_places.front()].kind == Tok::kHash)) {
      exponent += 1;
      v /= 10;
    }
  }

  const std::string fixed = Fixed(v, static_cast<int>(frac_places.size()));
  const auto dot = fixed.find('.');
  std::string int_digits = fixed.substr(0, dot);
  std::string frac_digits = dot == std::string::npos ? "" : fixed.substr(dot + 1);
  if (int_digits == "0") int_digits.clear();

  std::vector<std::string> slot(t.size());
  bool interleaved = false;
  for (std::size_t p = 1; p < int_places.size(); ++p) {
    for (std::size_t k = int_places[p - 1] + 1; k < int_places[p]; ++k) {
      if (t[k].kind == Tok::kLiteral) interleaved = true;
    }
  }
  if (!int_places.empty()) {
    if (grouping && !interleaved) {
      // Pad to the number of zero placeholders, then group.
      std::size_t zeros = 0;
      for (std::size_t p = 0; p < int_places.size(); ++p) {
        if (t[int_places[p]].kind == Tok::kZero) {
          zeros = int_places.size() - p;
          break;
        }
      }
      while (int_digits.size() < zeros) int_digits.insert(0, "0");
      slot[int_places.front()] = Group(int_digits);
    } else {
      FillInteger(t, int_places, int_digits, slot);
    }
  }
  // Fraction digits left to right; trailing zeros drop for "#" and blank for "?".
  std::size_t keep = frac_digits.size();
  while (keep > 0 && frac_digits[keep - 1] == '0' && t[frac_places[keep - 1]].kind != Tok::kZero) --keep;
  for (std::size_t p = 0; p < frac_places.size(); ++p) {
    if (p < keep) slot[frac_places[p]] = std::string(1, frac_digits[p]);
    else if (t[frac_places[p]].kind == Tok::kQuestion) slot[frac_places[p]] = " ";
  }
  if (!exp_places.empty()) {
    std::string e = std::to_string(exponent < 0 ? -exponent : exponent);
    std::vector<std::size_t> places = exp_places;
    FillInteger(t, places, e, slot);
  }

  // Without integer placeholders ("#.00" keeps 0 out, ".00" has no room)
  // whole digits go right before the point.
  const std::string leading = int_places.empty() ? int_digits : std::string();
  std::string out;
  for (std::size_t k = 0; k < t.size(); ++k) {
    const Token& tok = t[k];
    if (k == int_end) out += leading;
    switch (tok.kind) {
      case Tok::kLiteral: out += tok.text; break;
      case Tok::kPercent: out += '%'; break;
      case Tok::kPoint: out += k == point ? "." : ""; break;
      case Tok::kExp: out += exponent < 0 ? "E-" : tok.text == "+" ? "E+" : "E"; break;
      case Tok::kGeneral: out += GeneralText(v); break;
      case Tok::kZero: case Tok::kHash: case Tok::kQuestion: out += slot[k]; break;
      default: break;
    }
  }
  if (int_end >= t.size()) out += leading;
  return out;
}

}  // namespace

std::optional<std::string_view> BuiltInNumFmt(std::int64_t id) {
  if (id < 0 || id >= static_cast<std::int64_t>(kBuiltIn.size())) return std::nullopt;
  if (kBuiltIn[static_cast<std::size_t>(id)].empty()) return std::nullopt;
  return kBuiltIn[static_cast<std::size_t>(id)];
}

std::optional<double> ParseCellNumber(std::string_view raw) {
  std::string_view s = raw;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  const std::string_view body = s[0] == '-' ? s.substr(1) : s;
  if (body.empty() || !(body[0] == '.' || (body[0] >= '0' && body[0] <= '9'))) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string FormatNumber(std::string_view raw, std::string_view code) {
  const auto value = ParseCellNumber(raw);
  if (!value) return std::string(raw);
  const double v = *value;
  if (code.empty() || StartsWithNoCase(code, "general") && code.size() == 7) {
    // A stored number shows as written, less binary noise.
    const std::string general = GeneralText(v);
    return general.size() < raw.size() ? general : std::string(raw);
  }

  const auto parts = SplitSections(code);
  std::vector<Section> sections;
  for (std::size_t i = 0; i < parts.size() && i < 4; ++i) sections.push_back(ParseSection(parts[i]));
  const std::size_t numeric = std::min<std::size_t>(sections.size(), 3);

  // Choose the section: by conditions when the code has them, else by sign.
  std::size_t pick = 0;
  bool abs_value = false;
  bool conditional = false;
  for (std::size_t i = 0; i < numeric; ++i) conditional |= sections[i].condition.has_value();
  if (conditional) {
    pick = numeric - 1;
    for (std::size_t i = 0; i < numeric; ++i) {
      if (!sections[i].condition || sections[i].condition->Holds(v)) {
        pick = i;
        break;
      }
    }
    abs_value = pick > 0 && v < 0;
  } else if (numeric >= 2 && v < 0) {
    pick = 1;
    abs_value = true;
  } else if (numeric >= 3 && v == 0) {
    pick = 2;
  }
  const Section& s = sections[pick];
  const double shown = abs_value ? -v : v;

  if (s.is_date) {
    auto date = FormatDate(shown, s);
    return date ? *date : std::string(raw);
  }
  std::string out = FormatPlain(shown < 0 ? -shown : shown, s);
  if (shown < 0) {
    // A negative value in a section of its own sign shows its minus sign,
    // unless rounding made it zero.
    bool nonzero = false;
    for (char c : out) nonzero |= c >= '1' && c <= '9';
    if (nonzero) out.insert(0, "-");
  }
  return out;
}

NumberFormat NumberFormat::Compile(std::string_view code) {
  NumberFormat f;
  f.code_ = std::string(code);
  return f;
}

std::string NumberFormat::Format(std::string_view raw) const { return FormatNumber(raw, code_); }

}  // namespace platform::xlsx
