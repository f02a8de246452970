#include "formula/number_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "formula/dates.hpp"
#include "formula/text_rules.hpp"

namespace formula {

namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::optional<double> plain_number(std::string_view s) {
  // Digits with optional comma groups of three, a decimal part and an exponent.
  std::string digits;
  std::size_t i = 0;
  bool any = false, grouped = false;
  std::size_t group_len = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ',')) {
    if (s[i] == ',') {
      if (!any || (grouped && group_len != 3)) return std::nullopt;
      grouped = true;
      group_len = 0;
    } else {
      digits += s[i];
      any = true;
      ++group_len;
    }
    ++i;
  }
  if (grouped && group_len != 3) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    digits += '.';
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      digits += s[i++];
      any = true;
    }
  }
  if (!any) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    digits += 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) digits += s[i++];
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') digits += s[i++];
    if (i == start) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = std::strtod(digits.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};

int month_from_name(std::string_view w) {
  if (w.size() < 3) return 0;
  auto f = fold_case(w);
  for (int i = 0; i < 12; ++i) {
    if (f.compare(0, 3, kMonths[i]) == 0) {
      static constexpr std::string_view kFull[] = {"january",   "february", "march",    "april",
                                                   "may",       "june",     "july",     "august",
                                                   "september", "october",  "november", "december"};
      if (f.size() == 3 || f == kFull[i] || (i == 8 && f == "sept")) return i + 1;
    }
  }
  return 0;
}

struct TimeRead {
  double value;
  bool seconds, ampm;
};

std::optional<TimeRead> time_part(std::string_view s) {
  // h:mm, h:mm:ss(.fff), with an optional AM/PM.
  std::string t = trim(s);
  bool pm = false, am = false;
  auto f = fold_case(t);
  auto ends = [&](std::string_view suffix) {
    return f.size() >= suffix.size() &&
           f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends("am") || ends("pm") || ends(" a") || ends(" p")) {
    std::size_t cut = (ends("am") || ends("pm")) ? 2 : 1;
    pm = f[f.size() - cut] == 'p';
    am = !pm;
    t = trim(std::string_view(t).substr(0, t.size() - cut));
  }
  int parts[3] = {0, 0, 0};
  double frac = 0;
  int n = 0;
  std::size_t i = 0;
  while (n < 3) {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start || i - start > 5) return std::nullopt;
    parts[n++] = std::atoi(t.substr(start, i - start).c_str());
    if (i < t.size() && t[i] == ':') {
      ++i;
      continue;
    }
    if (i < t.size() && t[i] == '.' && n == 3) {
      std::size_t fs = i;
      ++i;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
      frac = std::strtod(t.substr(fs, i - fs).c_str(), nullptr);
    }
    break;
  }
  if (i != t.size() || (n < 2 && !(am || pm))) return std::nullopt;
  int h = parts[0], m = parts[1], sec = parts[2];
  if (am || pm) {
    if (h < 1 || h > 12) return std::nullopt;
    h = h % 12 + (pm ? 12 : 0);
  }
  if (m >= 60 || sec >= 60 || (n > 1 && h >= 10000)) return std::nullopt;
  return TimeRead{(h * 3600.0 + m * 60.0 + sec + frac) / 86400.0, n == 3, am || pm};
}

struct DateRead {
  double value;
  int form;  // 0 numeric, 1 day-month-year with a month name, 2 day and month name only
};

std::optional<DateRead> date_part(std::string_view s, bool date1904) {
  int form = 0;
  std::string t = trim(s);
  std::vector<std::string> fields;
  std::vector<char> seps;
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t start = i;
    if (t[i] >= '0' && t[i] <= '9') {
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    } else if ((t[i] >= 'a' && t[i] <= 'z') || (t[i] >= 'A' && t[i] <= 'Z')) {
      while (i < t.size() && ((t[i] >= 'a' && t[i] <= 'z') || (t[i] >= 'A' && t[i] <= 'Z'))) ++i;
    } else {
      return std::nullopt;
    }
    fields.push_back(t.substr(start, i - start));
    if (i < t.size()) {
      char c = t[i];
      if (c != '/' && c != '-' && c != ' ' && c != ',') return std::nullopt;
      seps.push_back(c);
      ++i;
      while (i < t.size() && (t[i] == ' ' || t[i] == ',')) ++i;
    }
  }
  auto num = [](const std::string& f) { return f[0] >= '0' && f[0] <= '9'; };
  long long y = -1, m = -1, d = -1;
  auto current_year = [&]() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return tm.tm_year + 1900;
  };
  if (fields.size() == 3 && num(fields[0]) && num(fields[1]) && num(fields[2])) {
    if (fields[0].size() == 4 && (seps[0] == '-' || seps[0] == '/')) {
      y = std::atoll(fields[0].c_str());
      m = std::atoll(fields[1].c_str());
      d = std::atoll(fields[2].c_str());
    } else if (seps[0] == '/' || seps[0] == '-') {
      m = std::atoll(fields[0].c_str());
      d = std::atoll(fields[1].c_str());
      y = std::atoll(fields[2].c_str());
      if (fields[2].size() <= 2) y += y < 30 ? 2000 : 1900;
    }
  } else if (fields.size() == 3 && num(fields[0]) && !num(fields[1]) && num(fields[2])) {
    d = std::atoll(fields[0].c_str());
    m = month_from_name(fields[1]);
    y = std::atoll(fields[2].c_str());
    if (fields[2].size() <= 2) y += y < 30 ? 2000 : 1900;
    form = 1;
  } else if (fields.size() == 3 && !num(fields[0]) && num(fields[1]) && num(fields[2])) {
    form = 1;
    m = month_from_name(fields[0]);
    d = std::atoll(fields[1].c_str());
    y = std::atoll(fields[2].c_str());
    if (fields[2].size() <= 2) y += y < 30 ? 2000 : 1900;
  } else if (fields.size() == 2 && num(fields[0]) && !num(fields[1])) {
    form = 2;
    d = std::atoll(fields[0].c_str());
    m = month_from_name(fields[1]);
    y = current_year();
  } else if (fields.size() == 2 && !num(fields[0]) && num(fields[1])) {
    form = 2;
    m = month_from_name(fields[0]);
    d = std::atoll(fields[1].c_str());
    y = current_year();
    if (fields[1].size() == 4) {
      y = d;
      d = 1;
      form = 1;
    }
  } else if (fields.size() == 2 && num(fields[0]) && num(fields[1]) && seps[0] == '/') {
    m = std::atoll(fields[0].c_str());
    d = std::atoll(fields[1].c_str());
    y = current_year();
  } else {
    return std::nullopt;
  }
  if (m < 1 || m > 12 || d < 1 || y < 0 || y > 9999) return std::nullopt;
  if (d > days_in_month(int(y), int(m))) {
    if (!(y == 1900 && m == 2 && d == 29 && !date1904)) return std::nullopt;
    return DateRead{60.0, form};
  }
  auto serial = date_serial(y, m, d, date1904);
  if (!serial) return std::nullopt;
  return DateRead{*serial, form};
}

}  // namespace

std::optional<double> text_to_number(std::string_view text, bool date1904) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  std::string_view s = t;
  bool neg = false;
  bool paren = false;
  if (s.front() == '(' && s.back() == ')') {
    paren = true;
    s = s.substr(1, s.size() - 2);
  }
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  if (!s.empty() && (s.front() == '-' || s.front() == '+') && !neg) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  double scale = 1;
  if (!s.empty() && s.back() == '%') {
    scale = 0.01;
    s.remove_suffix(1);
  }
  std::string body = trim(s);
  if (auto v = plain_number(body)) {
    double r = *v * scale;
    return (neg != paren) ? -r : r;
  }
  if (paren || scale != 1) return std::nullopt;
  if (auto f = mixed_fraction(t)) return f->value;
  if (auto dt = parse_date_time(text, date1904)) return dt->serial;
  return std::nullopt;
}

std::optional<MixedFraction> mixed_fraction(std::string_view text) {
  std::string t = trim(text);
  std::string_view s = t;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto space = s.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto whole = s.substr(0, space);
  std::string rest = trim(s.substr(space + 1));
  auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto digits = [](std::string_view d) {
    if (d.empty() || d.size() > 9) return false;
    for (char c : d)
      if (c < '0' || c > '9') return false;
    return true;
  };
  std::string_view num = std::string_view(rest).substr(0, slash);
  std::string_view den = std::string_view(rest).substr(slash + 1);
  if (!digits(whole) || !digits(num) || !digits(den)) return std::nullopt;
  double n = std::atof(std::string(num).c_str()), d = std::atof(std::string(den).c_str());
  if (d == 0 || n >= d * 10) return std::nullopt;
  double v = std::atof(std::string(whole).c_str()) + n / d;
  return MixedFraction{neg ? -v : v, d};
}

std::optional<DateTimeText> parse_date_time(std::string_view text, bool date1904) {
  std::string whole = trim(text);
  if (whole.empty()) return std::nullopt;
  if (auto tm = time_part(whole))
    return DateTimeText{tm->value, false, true, tm->seconds, tm->ampm, 0};
  if (auto d = date_part(whole, date1904))
    return DateTimeText{d->value, true, false, false, false, d->form};
  // A date followed by a time.
  for (std::size_t sp = whole.rfind(' '); sp != std::string::npos && sp > 0;
       sp = whole.rfind(' ', sp - 1)) {
    auto d = date_part(std::string_view(whole).substr(0, sp), date1904);
    auto tm = time_part(std::string_view(whole).substr(sp + 1));
    if (d && tm)
      return DateTimeText{d->value + tm->value, true, true, tm->seconds, tm->ampm, d->form};
  }
  return std::nullopt;
}

std::optional<double> plain_number_text(std::string_view s) { return plain_number(s); }

double snap15(double x) {
  if (x == 0 || !std::isfinite(x)) return x;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", x);
  return std::strtod(buf, nullptr);
}

double round_digits(double x, long long digits, int mode) {
  if (digits > 300) return x;
  if (digits < -308) return 0;
  auto apply = [&](double y) {
    y = snap15(y);
    switch (mode) {
      case 0:
        return std::round(y);
      case 1:
        return y < 0 ? -std::ceil(-y) : std::ceil(y);
      default:
        return std::trunc(y);
    }
  };
  if (digits >= 0) {
    double p = std::pow(10.0, double(digits));
    double y = x * p;
    if (!std::isfinite(y)) return x;
    return apply(y) / p;
  }
  double p = std::pow(10.0, double(-digits));
  return apply(x / p) * p;
}

}  // namespace formula
