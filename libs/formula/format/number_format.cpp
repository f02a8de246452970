#include "formula/format/number_format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "formula/dates.hpp"
#include "formula/number_text.hpp"
#include "formula/text_rules.hpp"

namespace formula {

namespace {

constexpr long long kMaxDenominator = 999'999'999'999'999;

enum class Tok {
  Literal,
  Digit,  // 0 # ?  (ch)
  Point,  // decimal point
  Percent,
  Exponent,  // text holds "E+" or "E-"
  Slash,     // fraction bar
  Text,      // @
  General,
  Year,  // n = letters
  Month,
  Day,
  Hour,
  Minute,
  Second,
  Elapsed,    // [h] [m] [s]: ch = 'h' 'm' 's'
  AmPm,       // text: "AM/PM" or "A/P" as written
  SubSecond,  // n = digits
};

struct Token {
  Tok kind;
  std::string text;
  char ch = 0;
  int n = 0;
};

struct Section {
  std::vector<Token> tokens;
  bool has_cond = false;
  char cond_op[3] = {0, 0, 0};
  double cond_value = 0;
  bool is_date = false;
  bool is_text = false;
  bool is_general = false;
  bool thousands = false;
  int scale_commas = 0;
  int percent = 0;
  bool has_ampm = false;
  bool fraction = false;
  bool exponent = false;
};

bool matches(const Section& s, double v) {
  const std::string op = s.cond_op;
  const double x = s.cond_value;
  if (op == "<") return v < x;
  if (op == "<=") return v <= x;
  if (op == ">") return v > x;
  if (op == ">=") return v >= x;
  if (op == "=") return v == x;
  if (op == "<>") return v != x;
  return false;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

Section parse_section(std::string_view s) {
  Section sec;
  // A comma stays a token of its own until the digits are known: it may group or scale, and
  // then it goes while the text after it stays.
  auto lit = [&](std::string t) {
    if (!sec.tokens.empty() && sec.tokens.back().kind == Tok::Literal &&
        sec.tokens.back().ch != ',')
      sec.tokens.back().text += t;
    else
      sec.tokens.push_back({Tok::Literal, std::move(t), 0, 0});
  };
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    char lc = lower(c);
    if (c == '"') {
      std::size_t e = s.find('"', i + 1);
      if (e == std::string_view::npos) e = s.size();
      lit(std::string(s.substr(i + 1, e - i - 1)));
      i = e + 1;
    } else if (c == '\\') {
      if (i + 1 < s.size()) {
        std::size_t n = utf8_offset(s.substr(i + 1), 1);
        lit(std::string(s.substr(i + 1, n)));
        i += 1 + n;
      } else {
        ++i;
      }
    } else if (c == '_') {
      if (i + 1 < s.size()) i += utf8_offset(s.substr(i + 1), 1);
      lit(" ");
      ++i;
    } else if (c == '*') {
      if (i + 1 < s.size()) i += utf8_offset(s.substr(i + 1), 1);
      ++i;
    } else if (c == '[') {
      std::size_t e = s.find(']', i);
      if (e == std::string_view::npos) e = s.size();
      std::string_view in = s.substr(i + 1, e - i - 1);
      i = e + 1;
      if (in.empty()) continue;
      if (in[0] == '$') {
        auto dash = in.find('-');
        lit(std::string(in.substr(1, dash == std::string_view::npos ? in.size() - 1 : dash - 1)));
      } else if (in[0] == '<' || in[0] == '>' || in[0] == '=') {
        std::size_t k = 0;
        while (k < in.size() && k < 2 && (in[k] == '<' || in[k] == '>' || in[k] == '='))
          sec.cond_op[k] = in[k], ++k;
        sec.has_cond = true;
        sec.cond_value = std::strtod(std::string(in.substr(k)).c_str(), nullptr);
      } else if (lower(in[0]) == 'h' || lower(in[0]) == 'm' || lower(in[0]) == 's') {
        bool same = true;
        for (char x : in) same = same && lower(x) == lower(in[0]);
        if (same) {
          sec.tokens.push_back({Tok::Elapsed, {}, lower(in[0]), int(in.size())});
          sec.is_date = true;
        }
      }
      // Colours and other bracketed words are left out of the text.
    } else if (c == '0' || c == '#' || c == '?') {
      sec.tokens.push_back({Tok::Digit, {}, c});
      ++i;
    } else if (c == '.') {
      // Fractional seconds after a seconds token.
      bool after_seconds = false;
      for (auto it = sec.tokens.rbegin(); it != sec.tokens.rend(); ++it) {
        if (it->kind == Tok::Second || (it->kind == Tok::Elapsed && it->ch == 's')) {
          after_seconds = true;
          break;
        }
        if (it->kind != Tok::Literal) break;
      }
      if (after_seconds && i + 1 < s.size() && s[i + 1] == '0') {
        int n = 0;
        ++i;
        while (i < s.size() && s[i] == '0') ++n, ++i;
        sec.tokens.push_back({Tok::SubSecond, {}, 0, n});
      } else {
        sec.tokens.push_back({Tok::Point, {}, 0, 0});
        ++i;
      }
    } else if (c == ',') {
      sec.tokens.push_back({Tok::Literal, ",", 0, 0});
      sec.tokens.back().ch = ',';
      ++i;
    } else if (c == '%') {
      sec.tokens.push_back({Tok::Percent, "%", 0, 0});
      ++sec.percent;
      ++i;
    } else if ((c == 'E' || c == 'e') && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
      sec.tokens.push_back({Tok::Exponent, std::string(1, 'E') + s[i + 1]});
      sec.exponent = true;
      i += 2;
    } else if (c == '/') {
      sec.tokens.push_back({Tok::Slash, "/", 0, 0});
      ++i;
    } else if (c == '@') {
      sec.tokens.push_back({Tok::Text, {}, 0, 0});
      sec.is_text = true;
      ++i;
    } else if (s.size() - i >= 7 && equal_ignore_case(s.substr(i, 7), "General")) {
      sec.tokens.push_back({Tok::General, {}, 0, 0});
      sec.is_general = true;
      i += 7;
    } else if (s.size() - i >= 5 && equal_ignore_case(s.substr(i, 5), "AM/PM")) {
      sec.tokens.push_back({Tok::AmPm, std::string(s.substr(i, 5))});
      sec.has_ampm = true;
      sec.is_date = true;
      i += 5;
    } else if (s.size() - i >= 3 && equal_ignore_case(s.substr(i, 3), "A/P")) {
      sec.tokens.push_back({Tok::AmPm, std::string(s.substr(i, 3))});
      sec.has_ampm = true;
      sec.is_date = true;
      i += 3;
    } else if (lc == 'y' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 's' ||
               (lc == 'e' && false)) {
      int n = 0;
      while (i < s.size() && lower(s[i]) == lc) ++n, ++i;
      Tok k = lc == 'y'   ? Tok::Year
              : lc == 'm' ? Tok::Month
              : lc == 'd' ? Tok::Day
              : lc == 'h' ? Tok::Hour
                          : Tok::Second;
      sec.tokens.push_back({k, {}, lc, n});
      sec.is_date = true;
    } else {
      std::size_t n = utf8_offset(s.substr(i), 1);
      lit(std::string(s.substr(i, n)));
      i += n;
    }
  }
  // "m" is minutes right after an hour or right before a second.
  for (std::size_t k = 0; k < sec.tokens.size(); ++k) {
    auto& t = sec.tokens[k];
    if (t.kind != Tok::Month || t.n > 2) continue;
    bool minute = false;
    for (std::size_t j = k; j-- > 0;) {
      auto kind = sec.tokens[j].kind;
      if (kind == Tok::Literal) continue;
      minute = kind == Tok::Hour || (kind == Tok::Elapsed && sec.tokens[j].ch == 'h');
      break;
    }
    for (std::size_t j = k + 1; !minute && j < sec.tokens.size(); ++j) {
      auto kind = sec.tokens[j].kind;
      if (kind == Tok::Literal || kind == Tok::SubSecond) continue;
      minute = kind == Tok::Second || (kind == Tok::Elapsed && sec.tokens[j].ch == 's');
      break;
    }
    if (minute) t.kind = Tok::Minute;
  }
  if (!sec.is_date) {
    // Commas between integer digit placeholders group thousands; commas right after the last
    // digit placeholder scale by a thousand each.
    int last_int = -1, first_int = -1, last_digit = -1;
    bool in_int = true;
    for (int k = 0; k < int(sec.tokens.size()); ++k) {
      const auto kind = sec.tokens[k].kind;
      if (kind == Tok::Point || kind == Tok::Slash) in_int = false;
      if (kind == Tok::Exponent) break;
      if (kind == Tok::Digit) {
        last_digit = k;
        if (in_int) {
          if (first_int < 0) first_int = k;
          last_int = k;
        }
      }
    }
    for (int k = 0; k < int(sec.tokens.size()); ++k) {
      auto& t = sec.tokens[k];
      if (t.kind != Tok::Literal || t.ch != ',') continue;
      if (first_int >= 0 && k > first_int && k < last_int) {
        sec.thousands = true;
        t.text.clear();
      } else if (last_digit >= 0 && k > last_digit) {
        bool adjacent = true;
        for (int j = last_digit + 1; j < k; ++j)
          adjacent = adjacent && sec.tokens[j].kind == Tok::Literal && sec.tokens[j].ch == ',';
        if (adjacent) {
          ++sec.scale_commas;
          t.text.clear();
        }
      }
    }
    for (auto& t : sec.tokens)
      if (t.kind == Tok::Slash) sec.fraction = true;
    for (auto& t : sec.tokens)
      if (t.kind == Tok::Literal) t.ch = 0;
  }
  // Merge literal runs split by emptied commas.
  std::vector<Token> merged;
  for (auto& t : sec.tokens) {
    if (t.kind == Tok::Literal && t.text.empty()) continue;
    if (t.kind == Tok::Literal && !merged.empty() && merged.back().kind == Tok::Literal)
      merged.back().text += t.text;
    else
      merged.push_back(std::move(t));
  }
  sec.tokens = std::move(merged);
  return sec;
}

std::vector<std::string_view> split_sections(std::string_view code) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool quote = false;
  int bracket = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (quote) {
      if (c == '"') quote = false;
      continue;
    }
    if (c == '"')
      quote = true;
    else if (c == '\\' || c == '_' || c == '*')
      ++i;
    else if (c == '[')
      ++bracket;
    else if (c == ']' && bracket > 0)
      --bracket;
    else if (c == ';' && bracket == 0) {
      out.push_back(code.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(code.substr(start));
  return out;
}

constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

std::string two(long long n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02lld", n);
  return buf;
}

// A serial's calendar date for display: before the system's start it counts back from the
// epoch (1899-12-30 or 1904-01-01), as LibreOffice shows it.
std::optional<CivilDate> display_date(double serial_day, bool date1904) {
  if (serial_day >= 0) return serial_date(serial_day, date1904);
  const long long epoch = date1904 ? days_from_civil(1904, 1, 1) : days_from_civil(1899, 12, 30);
  return civil_from_days(epoch + (long long)serial_day);
}

std::optional<std::string> render_date(const Section& sec, double v, bool date1904) {
  int sub = 0;
  bool has_date = false, elapsed = false;
  for (const auto& t : sec.tokens) {
    if (t.kind == Tok::SubSecond) sub = std::max(sub, std::min(t.n, 3));
    if (t.kind == Tok::Year || t.kind == Tok::Month || t.kind == Tok::Day) has_date = true;
    if (t.kind == Tok::Elapsed) elapsed = true;
  }
  // An elapsed time of a negative value is the value's size with a minus sign.
  std::string sign;
  if (elapsed && v < 0) {
    sign = "-";
    v = -v;
  }
  const double unit = std::pow(10.0, sub);
  // Rounded to the smallest unit shown, so 0.99999999 shows the next day's midnight.
  double ticks = std::round(v * 86400.0 * unit);
  double serial_day = std::floor(ticks / (86400.0 * unit));
  double day_ticks = ticks - serial_day * 86400.0 * unit;
  // Past 2^53 ticks a value has no time of day left in its precision: it shows midnight. No
  // calendar reaches a billion days either way.
  if (!(day_ticks >= 0 && day_ticks < 86400.0 * unit)) day_ticks = 0;
  if (has_date && !(std::fabs(serial_day) <= 1e9)) return std::string("#FMT");
  if (elapsed && ticks / unit > 4294967295.0) return std::string("#FMT");
  std::optional<CivilDate> date = CivilDate{1900, 1, 1};
  if (has_date) {
    if (serial_day > 2958465) return std::string("#FMT");
    date = display_date(serial_day, date1904);
    if (!date) return std::string("#FMT");
  }
  long long total_secs = (long long)(day_ticks / unit);
  long long frac = (long long)std::llround(day_ticks - double(total_secs) * unit);
  int hour = int(total_secs / 3600), minute = int(total_secs / 60 % 60),
      second = int(total_secs % 60);
  const long long weekday =
      has_date ? ((((long long)serial_day + (date1904 ? 1462 : 0) + 6) % 7) + 7) % 7 : 0;
  bool first_elapsed = true;
  std::string out;
  for (const auto& t : sec.tokens) {
    switch (t.kind) {
      case Tok::Literal:
        out += t.text;
        break;
      case Tok::Year:
        out += t.n <= 2 ? two(date->year % 100) : std::to_string(date->year);
        break;
      case Tok::Month:
        if (t.n == 1)
          out += std::to_string(date->month);
        else if (t.n == 2)
          out += two(date->month);
        else if (t.n == 3)
          out += std::string(kMonthNames[date->month - 1]).substr(0, 3);
        else if (t.n == 5)
          out += kMonthNames[date->month - 1][0];
        else
          out += kMonthNames[date->month - 1];
        break;
      case Tok::Day:
        if (t.n == 1)
          out += std::to_string(date->day);
        else if (t.n == 2)
          out += two(date->day);
        else if (t.n == 3)
          out += std::string(kDayNames[weekday]).substr(0, 3);
        else
          out += kDayNames[weekday];
        break;
      case Tok::Hour: {
        int h = hour;
        if (sec.has_ampm) h = h % 12 == 0 ? 12 : h % 12;
        out += t.n >= 2 ? two(h) : std::to_string(h);
        break;
      }
      case Tok::Minute:
        out += t.n >= 2 ? two(minute) : std::to_string(minute);
        break;
      case Tok::Second:
        out += t.n >= 2 ? two(second) : std::to_string(second);
        break;
      case Tok::Elapsed: {
        double whole_secs = std::floor(ticks / unit);
        long long n = t.ch == 'h'   ? (long long)std::floor(whole_secs / 3600)
                      : t.ch == 'm' ? (long long)std::floor(whole_secs / 60)
                                    : (long long)whole_secs;
        std::string digits = std::to_string(n);
        while (int(digits.size()) < t.n) digits.insert(digits.begin(), '0');
        if (first_elapsed) out += sign;
        first_elapsed = false;
        out += digits;
        break;
      }
      case Tok::SubSecond: {
        std::string digits = std::to_string(frac);
        while (int(digits.size()) < sub) digits.insert(digits.begin(), '0');
        out += "." + digits.substr(0, std::size_t(t.n));
        break;
      }
      case Tok::AmPm: {
        bool pm = hour >= 12;
        if (t.text.size() == 3) {
          char c = pm ? t.text[2] : t.text[0];
          out += c;
        } else {
          bool lower_case = t.text[0] == 'a' || t.text[0] == 'p';
          out += lower_case ? (pm ? "pm" : "am") : (pm ? "PM" : "AM");
        }
        break;
      }
      case Tok::Digit:
        out += t.ch == '0' ? "0" : "";
        break;
      case Tok::Percent:
        out += "%";
        break;
      case Tok::Point:
        out += ".";
        break;
      case Tok::Slash:
        out += "/";
        break;
      default:
        break;
    }
  }
  return out;
}

// Digits of a non-negative number rounded to `decimals` places: integer and fraction parts.
std::pair<std::string, std::string> fixed_digits(double v, int decimals) {
  char buf[400];
  if (v >= 1e300) return {"inf", ""};
  v = snap15(v);
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  // printf rounds half to even on the binary value; the spreadsheet rounds half away from zero.
  double r = round_digits(v, decimals, 0);
  std::snprintf(buf, sizeof buf, "%.*f", decimals, r);
  s = buf;
  auto dot = s.find('.');
  std::string ip = dot == std::string::npos ? s : s.substr(0, dot);
  std::string fp = dot == std::string::npos ? "" : s.substr(dot + 1);
  if (ip == "0") ip.clear();
  return {ip, fp};
}

// An integer-valued double in decimal digits: exactly while it is below 2^53, as the rounded
// digits of fixed_digits past that.
std::string integer_text(double n) {
  if (std::fabs(n) < 9007199254740992.0) return std::to_string(static_cast<long long>(n));
  return (n < 0 ? "-" : "") + fixed_digits(std::fabs(n), 0).first;
}

// A denominator written out ("?/8"), read as the leading integer of the text as atoll would,
// held to a size whose products with a fraction stay exact.
long long fixed_denominator(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  long long n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = std::min<long long>(n * 10 + (text[i] - '0'), kMaxDenominator);
  }
  return negative ? -n : n;
}

// The largest denominator `digits` placeholders allow (one placeholder or none: 9); past 15
// digits a double has no more to say.
long long max_denominator(std::size_t digits) {
  long long n = 1;
  for (std::size_t k = 0; k < std::min<std::size_t>(digits, 15); ++k) n *= 10;
  return n - 1 < 1 ? 9 : n - 1;
}

// The fraction p/q (q <= max_den) of x in [0, 1) that trying every denominator from 1 up
// settles on, where a denominator whose nearest fraction is closer than the best so far by more
// than 1e-12 takes over. Only best approximations can take over: the continued fraction's
// convergents and the fractions between each two of them. Along each run of those the error
// only falls, so the takeovers in a run are found by bisection. The continued fraction is taken
// exactly, from x as the binary fraction it is.
std::pair<long long, long long> best_fraction(double x, long long max_den) {
  long long num = std::llround(x);
  const long long one = 1;
  double best = std::fabs(x - double(num));
  // Nothing closer by 1e-12 exists: 0/1 or 1/1 stays (this also keeps the binary fraction small).
  if (x < 1e-12 || 1 - x < 1e-12) return {num, one};
  int exponent = 0;
  const double mantissa = std::frexp(x, &exponent);  // x = mantissa * 2^exponent, exponent > -41
  using Big = __int128;
  Big n = static_cast<Big>(std::ldexp(mantissa, 53)), d = static_cast<Big>(1) << (53 - exponent);
  long long den = 1;
  // Convergents h/k of the last two levels, starting from 1/0 and 0/1.
  Big h2 = 1, k2 = 0, h1 = 0, k1 = 1;
  // Level 0 is the whole part of x, which is 0.
  const Big whole = n / d;
  std::tie(n, d) = std::pair{d, n - whole * d};
  auto err = [&](Big p, Big q) { return std::fabs(x - double(p) / double(q)); };
  bool first_level = true;
  while (d != 0) {
    const Big a = n / d;
    std::tie(n, d) = std::pair{d, n - a * d};
    // The run (h2 + j h1) / (k2 + j k1), j = 1 .. a, within the denominator bound.
    const Big reach = (static_cast<Big>(max_den) - k2) / k1;
    const Big last = std::min(a, reach);
    Big lo = first_level ? 2 : 1;  // at level 1 the first fraction is 1/1, already counted
    first_level = false;
    while (lo <= last) {
      const double threshold = best - 1e-12;
      if (err(h2 + last * h1, k2 + last * k1) >= threshold) break;
      Big low = lo, high = last;
      while (low < high) {
        const Big mid = low + (high - low) / 2;
        if (err(h2 + mid * h1, k2 + mid * k1) < threshold) {
          high = mid;
        } else {
          low = mid + 1;
        }
      }
      num = static_cast<long long>(h2 + low * h1);
      den = static_cast<long long>(k2 + low * k1);
      best = err(h2 + low * h1, k2 + low * k1);
      lo = low + 1;
    }
    if (reach < a) break;
    std::tie(h2, k2, h1, k1) = std::tuple{h1, k1, a * h1 + h2, a * k1 + k2};
  }
  return {num, den};
}

// Fills integer digit placeholders right to left; extra digits go to the first.
std::string render_integer(const std::vector<const Token*>& ph, const std::string& digits,
                           bool thousands, const std::vector<std::string>& literals_after) {
  std::string out;
  const int n = int(ph.size());
  const int d = int(digits.size());
  int total_positions = std::max(n, d);
  for (int k = 0; k < n; ++k) {
    // Placeholder k covers position (n-1-k) from the right; the first takes the overflow.
    int pos = n - 1 - k;
    auto emit_digit = [&](char ch, int p) {
      out += ch;
      if (thousands && p > 0 && p % 3 == 0) out += ',';
    };
    if (k == 0 && d > n) {
      for (int j = 0; j < d - n + 1; ++j) emit_digit(digits[j], total_positions - 1 - j);
    } else {
      int idx = d - 1 - pos;
      if (idx >= 0) {
        emit_digit(digits[idx], pos);
      } else if (ph[k]->ch == '0') {
        emit_digit('0', pos);
      } else if (ph[k]->ch == '?') {
        out += ' ';
      }
    }
    out += literals_after[k];
  }
  return out;
}

std::string render_number_section(const Section& sec, double v) {
  // v is not negative here.
  v *= std::pow(100.0, sec.percent);
  v /= std::pow(1000.0, sec.scale_commas);
  // Enough percent signs take any number past the largest double.
  if (!std::isfinite(v)) return general_text(v);
  // Split tokens into prefix literals, integer placeholders, fraction placeholders, exponent.
  std::vector<const Token*> int_ph, frac_ph, exp_ph, num_ph, den_ph;
  std::vector<std::string> int_lit_after;  // literal after each integer placeholder
  std::string prefix, suffix, frac_text_between, den_fixed;
  bool seen_point = false, seen_exp = false, seen_slash = false;
  std::string exp_sign;
  bool any_digit = false;
  // For fractions: the integer part is the group of digits before the space that precedes the
  // numerator placeholders.
  std::vector<Token> toks = sec.tokens;
  std::string middle;
  std::vector<std::string> frac_lit_after, exp_lit_after;
  for (const auto& t : toks) {
    if (t.kind == Tok::Digit) {
      any_digit = true;
      if (seen_slash) {
        den_ph.push_back(&t);
      } else if (seen_exp) {
        exp_ph.push_back(&t);
        exp_lit_after.emplace_back();
      } else if (seen_point) {
        frac_ph.push_back(&t);
        frac_lit_after.emplace_back();
      } else {
        int_ph.push_back(&t);
        int_lit_after.emplace_back();
      }
    } else if (t.kind == Tok::Point) {
      if (!seen_point && !seen_exp)
        seen_point = true;
      else if (!int_lit_after.empty())
        int_lit_after.back() += ".";
    } else if (t.kind == Tok::Exponent) {
      seen_exp = true;
      exp_sign = t.text;
    } else if (t.kind == Tok::Slash) {
      seen_slash = true;
    } else {
      std::string text = t.kind == Tok::Percent ? "%" : t.text;
      if (t.kind == Tok::Text || t.kind == Tok::General) text.clear();
      if (seen_slash) {
        if (!den_ph.empty())
          suffix += text;
        else
          den_fixed += text;
      } else if (seen_exp) {
        if (exp_ph.empty())
          middle += text;
        else
          exp_lit_after.back() += text;
      } else if (seen_point) {
        if (frac_ph.empty())
          middle += text;
        else
          frac_lit_after.back() += text;
      } else if (int_ph.empty()) {
        prefix += text;
      } else {
        int_lit_after.back() += text;
      }
    }
  }
  if (!any_digit && !sec.fraction) {
    std::string out;
    for (const auto& t : toks) out += t.kind == Tok::Percent ? "%" : t.text;
    (void)v;
    return out;
  }
  if (sec.fraction) {
    // Numerator placeholders: the digits after the last literal in the integer group.
    std::vector<const Token*> whole_ph, numer_ph;
    std::vector<std::string> whole_lit;
    int split = -1;
    for (int k = int(int_ph.size()) - 1; k >= 0; --k) {
      if (!int_lit_after[k].empty() && k < int(int_ph.size()) - 1) {
        split = k;
        break;
      }
    }
    for (int k = 0; k < int(int_ph.size()); ++k) {
      if (k <= split) {
        whole_ph.push_back(int_ph[k]);
        whole_lit.push_back(int_lit_after[k]);
      } else {
        numer_ph.push_back(int_ph[k]);
      }
    }
    std::string numer_tail = int_ph.empty() ? "" : int_lit_after.back();
    const long long fixed_den = den_fixed.empty() ? 0 : fixed_denominator(den_fixed);
    double whole = whole_ph.empty() ? 0 : std::floor(v);
    double rest = v - whole;
    double num = 0, den = 1;
    if (fixed_den) {
      den = double(fixed_den);
      num = std::round(rest * den);
    } else {
      // Without a whole part the fraction carries it: the search runs on what is below one.
      const double carried = std::floor(rest);
      const auto [p, q] = best_fraction(rest - carried, max_denominator(den_ph.size()));
      den = double(q);
      num = carried * den + double(p);
    }
    if (!whole_ph.empty() && num == den) {
      whole += 1;
      num = 0;
    }
    std::string out = prefix;
    std::string wd = whole == 0 ? "" : fixed_digits(whole, 0).first;
    if (!whole_ph.empty()) out += render_integer(whole_ph, wd, sec.thousands, whole_lit);
    if (num == 0 && !whole_ph.empty()) {
      // No fraction: the fraction's places stay blank.
      std::size_t width =
          numer_ph.size() + 1 + (fixed_den ? den_fixed.size() : den_ph.size()) + numer_tail.size();
      if (whole == 0) out = prefix + "0" + whole_lit.back();
      return out + std::string(width, ' ') + suffix;
    }
    if (whole == 0 && !whole_ph.empty()) {
      out = prefix;
      for (std::size_t k = 0; k < whole_ph.size(); ++k)
        out += (whole_ph[k]->ch == '0' ? "0" : whole_ph[k]->ch == '?' ? " " : "") + whole_lit[k];
    }
    std::vector<std::string> numer_lit(numer_ph.size());
    if (!numer_lit.empty()) numer_lit.back() = numer_tail;
    out += render_integer(numer_ph, integer_text(num), false, numer_lit);
    out += "/";
    if (fixed_den) {
      out += den_fixed;
    } else {
      std::string dd = integer_text(den);
      // Denominator placeholders fill left to right and pad on the right.
      out += dd;
      for (std::size_t k = dd.size(); k < den_ph.size(); ++k)
        out += den_ph[k]->ch == '?' ? " " : den_ph[k]->ch == '0' ? "0" : "";
    }
    return out + suffix;
  }
  int exponent = 0;
  if (!exp_ph.empty() || seen_exp) {
    if (v != 0) {
      int k = std::max<int>(1, int(int_ph.size()));
      int e10 = int(std::floor(std::log10(v)));
      bool engineering = int_ph.size() > 1 && int_ph[0]->ch == '#';
      if (engineering)
        exponent = int(std::floor(double(e10) / k)) * k;
      else
        exponent = e10 - (std::max<int>(
                              1, int(std::count_if(int_ph.begin(), int_ph.end(),
                                                   [](const Token* t) { return t->ch == '0'; }))) -
                          1);
      v /= std::pow(10.0, exponent);
      // Rounding can carry into another digit.
      double r = round_digits(v, int(frac_ph.size()), 0);
      if (!engineering && r >= std::pow(10.0, std::max<int>(1, int(int_ph.size())))) {
        ++exponent;
        v /= 10;
      }
    }
  }
  auto [ip, fp] = fixed_digits(v, int(frac_ph.size()));
  std::string out = prefix + render_integer(int_ph, ip, sec.thousands, int_lit_after);
  if (int_ph.empty() && !ip.empty()) out = prefix + ip;
  if (seen_point) out += ".";
  out += middle;
  // Fraction digits: trailing zeros under # vanish, under ? become spaces.
  int last_kept = int(fp.size()) - 1;
  while (last_kept >= 0 && fp[std::size_t(last_kept)] == '0' &&
         frac_ph[std::size_t(last_kept)]->ch != '0')
    --last_kept;
  for (std::size_t k = 0; k < frac_ph.size(); ++k) {
    if (int(k) <= last_kept)
      out += fp[k];
    else if (frac_ph[k]->ch == '0')
      out += '0';
    else if (frac_ph[k]->ch == '?')
      out += ' ';
    out += frac_lit_after[k];
  }
  if (seen_exp) {
    out += 'E';
    if (exponent < 0)
      out += '-';
    else if (exp_sign == "E+")
      out += '+';
    std::string ed = std::to_string(std::abs(exponent));
    if (ed == "0") ed.clear();
    out += render_integer(exp_ph, ed, false, exp_lit_after);
  }
  return out + suffix;
}

}  // namespace

struct FormatCode {
  std::vector<Section> sections;
  bool any_cond = false;
};

NumberFormat::NumberFormat(std::string_view code) : code_(std::make_unique<FormatCode>()) {
  for (auto part : split_sections(code)) code_->sections.push_back(parse_section(part));
  if (code_->sections.size() > 4) code_->sections.resize(4);
  for (const auto& s : code_->sections) code_->any_cond = code_->any_cond || s.has_cond;
}
NumberFormat::~NumberFormat() = default;
NumberFormat::NumberFormat(NumberFormat&&) noexcept = default;
NumberFormat& NumberFormat::operator=(NumberFormat&&) noexcept = default;

bool NumberFormat::is_date() const {
  return !code_->sections.empty() && code_->sections[0].is_date;
}

std::string general_text(double n) {
  if (n == 0) return "0";
  if (!std::isfinite(n)) return "#NUM!";
  const bool neg = n < 0;
  const double a = std::fabs(n);
  // Up to 11 characters, the sign left out of the count as the spreadsheet's General does.
  const int width = 11;
  char buf[64];
  if (a >= 1e-4 && a < 1e11) {
    int int_digits = a >= 1 ? int(std::floor(std::log10(a))) + 1 : 1;
    int decimals = std::max(0, width - int_digits - 1);
    decimals = std::min(decimals, std::max(0, 15 - int_digits));
    double r = round_digits(a, decimals, 0);
    if (r >= 1e11) {
      // Rounds up into the scientific form.
    } else {
      std::snprintf(buf, sizeof buf, "%.*f", decimals, r);
      std::string s = buf;
      if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
      }
      if (int(s.size()) <= width) return (neg ? "-" : "") + s;
    }
  }
  // Scientific: mantissa digits to fill the width with "E+nn".
  int e10 = int(std::floor(std::log10(a)));
  double m = a / std::pow(10.0, e10);
  std::string exp_text;
  for (int digits = 5; digits >= 0; --digits) {
    double rm = round_digits(m, digits, 0);
    int e = e10;
    if (rm >= 10) {
      rm /= 10;
      ++e;
    }
    std::snprintf(buf, sizeof buf, "%.*f", digits, rm);
    std::string s = buf;
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "E%c%02d", e < 0 ? '-' : '+', std::abs(e));
    s += eb;
    if (int(s.size()) <= width || digits == 0) return (neg ? "-" : "") + s;
  }
  return number_text(n);
}

std::optional<std::string> NumberFormat::render(const Value& v, bool date1904) const {
  const auto& secs = code_->sections;
  if (v.is_bool()) return std::string(v.boolean() ? "TRUE" : "FALSE");
  if (v.is_error()) return std::string(error_text(v.error()));
  if (v.is_empty()) return std::string();
  if (v.is_text()) {
    const Section* text = nullptr;
    for (const auto& s : secs)
      if (s.is_text) text = &s;
    if (secs.size() == 4) text = &secs[3];
    if (!text) return v.text();
    std::string out;
    for (const auto& t : text->tokens) {
      if (t.kind == Tok::Text)
        out += v.text();
      else if (t.kind == Tok::Literal)
        out += t.text;
    }
    return out;
  }
  if (!v.is_number()) return std::string();
  const double n = v.number();
  // A number that is not finite has no digits for any section to show.
  if (!std::isfinite(n)) return general_text(n);
  // The section for the number, and whether its sign is shown by the section itself.
  std::size_t numeric = secs.size();
  if (numeric > 0 && secs[numeric - 1].is_text && numeric > 1) --numeric;
  const Section* sec = secs.empty() ? nullptr : &secs[0];
  bool sign_in_section = false;
  if (code_->any_cond) {
    if (secs[0].has_cond && matches(secs[0], n)) {
      sec = &secs[0];
    } else if (numeric > 1 &&
               (secs[1].has_cond ? matches(secs[1], n) : !secs[0].has_cond || true)) {
      if (secs[1].has_cond || numeric == 2 || !matches(secs[0], n)) sec = &secs[1];
      if (numeric > 2 && secs[1].has_cond && !matches(secs[1], n)) sec = &secs[2];
    } else if (numeric > 2) {
      sec = &secs[2];
    }
    sign_in_section = n < 0 && sec != &secs[0] && !sec->has_cond;
  } else if (n < 0 && numeric >= 2) {
    sec = &secs[1];
    sign_in_section = true;
  } else if (n == 0 && numeric >= 3) {
    sec = &secs[2];
  }
  if (!sec || sec->is_general || sec->tokens.empty()) {
    std::string g = general_text(n);
    if (sec && sec->is_general) {
      std::string out;
      for (const auto& t : sec->tokens)
        out += t.kind == Tok::General ? (sign_in_section ? general_text(std::fabs(n)) : g) : t.text;
      return out;
    }
    return sign_in_section ? general_text(std::fabs(n)) : g;
  }
  if (sec->is_date) {
    return render_date(*sec, n, date1904);
  }
  if (sec->is_text && !sec->exponent) {
    // A number through a text-only section shows as General with the section's literals.
    std::string out;
    for (const auto& t : sec->tokens) out += t.kind == Tok::Text ? general_text(n) : t.text;
    return out;
  }
  std::string body = render_number_section(*sec, std::fabs(n));
  if (n < 0 && !sign_in_section) {
    // "-0" is not shown when the number rounds to zero.
    bool nonzero = body.find_first_of("123456789") != std::string::npos;
    if (nonzero) body = "-" + body;
  }
  return body;
}

std::string format_value(const Value& v, std::string_view code, bool date1904) {
  if (code.empty() || equal_ignore_case(code, "General")) {
    if (v.is_number()) return general_text(v.number());
    return display_text(v);
  }
  NumberFormat f(code);
  auto text = f.render(v, date1904);
  if (!text) return std::string();
  return *text;
}

namespace {

// A colour in brackets ([Red], [Color10]) outside quoted text.
bool has_colour(std::string_view section) {
  static constexpr std::string_view kColours[] = {"black",   "blue", "cyan",  "green",
                                                  "magenta", "red",  "white", "yellow"};
  bool quote = false;
  for (std::size_t i = 0; i < section.size(); ++i) {
    const char c = section[i];
    if (quote) {
      quote = c != '"';
    } else if (c == '"') {
      quote = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      const auto end = section.find(']', i);
      if (end == std::string_view::npos) return false;
      const auto inner = section.substr(i + 1, end - i - 1);
      for (auto name : kColours)
        if (equal_ignore_case(inner, name)) return true;
      if (inner.size() > 5 && equal_ignore_case(inner.substr(0, 5), "color")) return true;
      i = end;
    }
  }
  return false;
}

std::string cell_date_code(const Section& sec) {
  bool year = false, month_name = false, month = false, day = false, hour = false, second = false;
  for (const auto& t : sec.tokens) {
    year = year || t.kind == Tok::Year;
    month = month || t.kind == Tok::Month;
    month_name = month_name || (t.kind == Tok::Month && t.n >= 3);
    day = day || t.kind == Tok::Day;
    hour = hour || t.kind == Tok::Hour || t.kind == Tok::Minute ||
           (t.kind == Tok::Elapsed && t.ch != 's');
    second = second || t.kind == Tok::Second || (t.kind == Tok::Elapsed && t.ch == 's');
  }
  if (!year && !month && !day) {
    if (sec.has_ampm) return second ? "D6" : "D7";
    return second ? "D8" : "D9";
  }
  if (year && month && day) return month_name && !hour ? "D1" : "D4";
  if (month && day) return month_name ? "D2" : "D5";
  if (month && year) return "D3";
  return "D4";
}

}  // namespace

CellFormatInfo cell_format_info(std::string_view code) {
  CellFormatInfo info{"G"};
  if (code.empty() || equal_ignore_case(code, "General")) return info;
  const auto parts = split_sections(code);
  if (parts.empty()) return info;
  const Section first = parse_section(parts[0]);
  // Negative numbers show through the second section when there is one, else the first.
  info.colour = has_colour(parts.size() > 1 ? parts[1] : parts[0]);
  for (const auto& t : first.tokens)
    if (t.kind == Tok::Literal && t.text.find('(') != std::string::npos) info.parentheses = true;
  if (first.is_date) {
    info.code = cell_date_code(first);
  } else if (!first.is_general && !first.fraction && !(first.is_text && !first.exponent)) {
    int decimals = 0;
    bool after_point = false, currency = false, digits = false;
    for (const auto& t : first.tokens) {
      if (t.kind == Tok::Exponent) break;
      if (t.kind == Tok::Point) after_point = true;
      if (t.kind == Tok::Digit) {
        digits = true;
        if (after_point) ++decimals;
      }
      if (t.kind == Tok::Literal)
        for (std::string_view sign : {"$", "\xE2\x82\xAC", "\xC2\xA3", "\xC2\xA5"})
          currency = currency || t.text.find(sign) != std::string::npos;
    }
    if (digits) {
      const char* kind = first.exponent    ? "S"
                         : first.percent   ? "P"
                         : currency        ? "C"
                         : first.thousands ? ","
                                           : "F";
      info.code = kind + std::to_string(decimals);
    }
  }
  if (info.code != "G") {
    if (info.colour) info.code += "-";
    if (info.parentheses) info.code += "()";
  }
  return info;
}

}  // namespace formula
