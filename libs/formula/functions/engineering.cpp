#include <cmath>
#include <complex>
#include <numbers>
#include <string>

#include "formula/functions/arguments.hpp"
#include "formula/functions/function_tables.hpp"

namespace formula {

namespace {

using Args = std::span<Value>;

// A number written in base 2, 8 or 16 with at most 10 digits, the top digit's high bit a sign.
std::expected<long long, ErrorCode> read_base(const Value& v, int base, CallContext& ctx) {
  std::string s;
  if (v.is_number()) {
    s = number_text(v.number());
  } else {
    auto t = to_text(v, ctx);
    if (!t) return std::unexpected(t.error());
    s = *t;
  }
  if (s.size() > 10) return std::unexpected(ErrorCode::Num);
  long long n = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'     ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : 99;
    if (d >= base) return std::unexpected(ErrorCode::Num);
    n = n * base + d;
  }
  const int bits = base == 2 ? 10 : base == 8 ? 30 : 40;
  if (s.size() == 10 && n >= (1LL << (bits - 1))) n -= 1LL << bits;
  return n;
}

Value write_base(long long n, int base, Args a, std::size_t places_at, CallContext& ctx) {
  const int bits = base == 2 ? 10 : base == 8 ? 30 : 40;
  if (n < -(1LL << (bits - 1)) || n >= (1LL << (bits - 1))) return ErrorCode::Num;
  const bool neg = n < 0;
  unsigned long long u = neg ? (unsigned long long)(n + (1LL << bits)) : (unsigned long long)n;
  std::string s;
  do {
    int d = int(u % unsigned(base));
    s.insert(s.begin(), char(d < 10 ? '0' + d : 'A' + d - 10));
    u /= unsigned(base);
  } while (u > 0);
  if (!neg && has_arg(a, places_at)) {
    auto p = to_number(a[places_at], ctx);
    if (!p) return p.error();
    long long places = (long long)std::trunc(*p);
    if (places < 1 || places > 10 || (long long)s.size() > places) return ErrorCode::Num;
    while ((long long)s.size() < places) s.insert(s.begin(), '0');
  }
  return s;
}

template <int From, int To>
Value convert_base(Args a, CallContext& ctx) {
  long long n;
  if (From == 10) {
    auto x = to_number(a[0], ctx);
    if (!x) return x.error();
    n = (long long)std::trunc(*x);
    if (std::fabs(*x) >= 1e15) return ErrorCode::Num;
  } else {
    auto x = read_base(a[0], From, ctx);
    if (!x) return x.error();
    n = *x;
  }
  if (To == 10) return double(n);
  return write_base(n, To, a, 1, ctx);
}

std::expected<unsigned long long, ErrorCode> bit_arg(const Value& v, CallContext& ctx) {
  auto n = to_number(v, ctx);
  if (!n) return std::unexpected(n.error());
  if (*n < 0 || *n != std::trunc(*n) || *n >= 281474976710656.0)
    return std::unexpected(ErrorCode::Num);
  return (unsigned long long)*n;
}
template <int Kind>
Value bit_op(Args a, CallContext& ctx) {
  auto x = bit_arg(a[0], ctx);
  if (!x) return x.error();
  auto y = bit_arg(a[1], ctx);
  if (!y) return y.error();
  return double(Kind == 0 ? (*x & *y) : Kind == 1 ? (*x | *y) : (*x ^ *y));
}
Value shift(Args a, CallContext& ctx, bool left) {
  auto x = bit_arg(a[0], ctx);
  if (!x) return x.error();
  auto s = to_number(a[1], ctx);
  if (!s) return s.error();
  long long k = (long long)std::trunc(*s);
  if (std::llabs(k) > 53) return ErrorCode::Num;
  if (!left) k = -k;
  double r = k >= 0 ? double(*x) * std::pow(2.0, double(k))
                    : std::floor(double(*x) / std::pow(2.0, double(-k)));
  if (r >= 281474976710656.0) return ErrorCode::Num;
  return r;
}
Value fn_bitlshift(Args a, CallContext& ctx) { return shift(a, ctx, true); }
Value fn_bitrshift(Args a, CallContext& ctx) { return shift(a, ctx, false); }

Value fn_delta(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  double y = 0;
  if (has_arg(a, 1)) {
    ARG_NUMBER(v, a[1]);
    y = v;
  }
  return x == y ? 1.0 : 0.0;
}
Value fn_gestep(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  double y = 0;
  if (has_arg(a, 1)) {
    ARG_NUMBER(v, a[1]);
    y = v;
  }
  return x >= y ? 1.0 : 0.0;
}
Value fn_erf(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  if (has_arg(a, 1)) {
    ARG_NUMBER(y, a[1]);
    return std::erf(y) - std::erf(x);
  }
  return std::erf(x);
}
Value fn_erf_precise(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  return std::erf(x);
}
Value fn_erfc(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  return std::erfc(x);
}

// Complex numbers as texts: "3+4i", "-2.5j", "i".
struct Complex {
  std::complex<double> z;
  char suffix = 'i';
};

std::optional<Complex> parse_complex(std::string_view s) {
  if (s.empty()) return Complex{{0, 0}, 'i'};
  char suffix = 'i';
  bool imag = false;
  if (s.back() == 'i' || s.back() == 'j') {
    suffix = s.back();
    imag = true;
    s.remove_suffix(1);
  }
  auto number = [](std::string_view t, double& out) {
    if (t.empty() || t == "+") {
      out = 1;
      return true;
    }
    if (t == "-") {
      out = -1;
      return true;
    }
    std::string str(t);
    char* end = nullptr;
    out = std::strtod(str.c_str(), &end);
    return end == str.c_str() + str.size() && str.find_first_of("xXnN") == std::string::npos;
  };
  if (!imag) {
    double r;
    if (!number(s, r) || s.empty() || s == "+" || s == "-") return std::nullopt;
    return Complex{{r, 0}, 'i'};
  }
  // Split at the last sign that is not part of an exponent.
  std::size_t split = std::string_view::npos;
  for (std::size_t i = s.size(); i-- > 1;) {
    if ((s[i] == '+' || s[i] == '-') && s[i - 1] != 'e' && s[i - 1] != 'E') {
      split = i;
      break;
    }
  }
  double re = 0, im;
  if (split == std::string_view::npos) {
    if (!number(s, im)) return std::nullopt;
  } else {
    if (!number(s.substr(0, split), re) || split == 0) return std::nullopt;
    if (!number(s.substr(split), im)) return std::nullopt;
  }
  return Complex{{re, im}, suffix};
}

std::string complex_text(std::complex<double> z, char suffix) {
  auto t = [](double x) { return number_text(x); };
  double re = std::fabs(z.real()) < 1e-300 ? 0 : z.real();
  double im = std::fabs(z.imag()) < 1e-300 ? 0 : z.imag();
  if (im == 0) return t(re);
  std::string imag = im == 1 ? "" : im == -1 ? "-" : t(im);
  if (re == 0) return imag + suffix;
  return t(re) + (im > 0 ? "+" : "") + imag + suffix;
}

std::expected<Complex, ErrorCode> complex_arg(const Value& v, CallContext& ctx) {
  if (v.is_bool()) return std::unexpected(ErrorCode::Value);
  if (v.is_number()) return Complex{{v.number(), 0}, 'i'};
  auto s = to_text(v, ctx);
  if (!s) return std::unexpected(s.error());
  auto c = parse_complex(*s);
  if (!c) return std::unexpected(ErrorCode::Num);
  return *c;
}

Value fn_complex(Args a, CallContext& ctx) {
  ARG_NUMBER(re, a[0]);
  ARG_NUMBER(im, a[1]);
  char suffix = 'i';
  if (has_arg(a, 2)) {
    auto s = to_text(a[2], ctx);
    if (!s) return s.error();
    if (*s != "i" && *s != "j") return ErrorCode::Value;
    suffix = (*s)[0];
  }
  return complex_text({re, im}, suffix);
}
Value fn_imabs(Args a, CallContext& ctx) {
  auto c = complex_arg(a[0], ctx);
  if (!c) return c.error();
  return std::abs(c->z);
}
Value fn_imaginary(Args a, CallContext& ctx) {
  auto c = complex_arg(a[0], ctx);
  if (!c) return c.error();
  return c->z.imag();
}
Value fn_imreal(Args a, CallContext& ctx) {
  auto c = complex_arg(a[0], ctx);
  if (!c) return c.error();
  return c->z.real();
}
Value complex_fold(Args a, CallContext& ctx, bool product) {
  std::complex<double> acc = product ? 1 : 0;
  char suffix = 0;
  std::optional<ErrorCode> err;
  for (auto& arg : a) {
    for_each_element(arg, ctx, false, [&](const Value& v) {
      auto c = complex_arg(v, ctx);
      if (!c) {
        err = c.error();
        return false;
      }
      if (v.is_text() && c->z.imag() != 0) {
        if (suffix && suffix != c->suffix) {
          err = ErrorCode::Value;
          return false;
        }
        suffix = c->suffix;
      }
      acc = product ? acc * c->z : acc + c->z;
      return true;
    });
    if (err) return *err;
  }
  return complex_text(acc, suffix ? suffix : 'i');
}
Value fn_imsum(Args a, CallContext& ctx) { return complex_fold(a, ctx, false); }
Value fn_improduct(Args a, CallContext& ctx) { return complex_fold(a, ctx, true); }
Value fn_imsub(Args a, CallContext& ctx) {
  auto x = complex_arg(a[0], ctx);
  if (!x) return x.error();
  auto y = complex_arg(a[1], ctx);
  if (!y) return y.error();
  return complex_text(x->z - y->z, x->z.imag() != 0 ? x->suffix : y->suffix);
}
Value fn_imdiv(Args a, CallContext& ctx) {
  auto x = complex_arg(a[0], ctx);
  if (!x) return x.error();
  auto y = complex_arg(a[1], ctx);
  if (!y) return y.error();
  if (y->z == std::complex<double>(0, 0)) return ErrorCode::Num;
  return complex_text(x->z / y->z, x->z.imag() != 0 ? x->suffix : y->suffix);
}

// CONVERT: units by category with their size in the category's base unit; metric units take
// SI prefixes.
constexpr double kLightYear = 9460730472580800;
constexpr double kParsec = 648000 / std::numbers::pi * 149597870700;  // the IAU's definition
constexpr double kPoint = 0.0254 / 72;
struct Unit {
  std::string_view name;
  int category;
  double factor;
  bool metric;
};
constexpr Unit kUnits[] = {
    // 0 mass (gram)
    {"g", 0, 1, true},
    {"u", 0, 1.66053906660e-24, true},
    {"grain", 0, 0.06479891, false},
    {"lbm", 0, 453.59237, false},
    {"ozm", 0, 28.349523125, false},
    {"stone", 0, 6350.29318, false},
    {"ton", 0, 907184.74, false},
    {"uk_ton", 0, 1016046.9088, false},
    {"LTON", 0, 1016046.9088, false},
    {"brton", 0, 1016046.9088, false},
    {"cwt", 0, 45359.237, false},
    {"shweight", 0, 45359.237, false},
    {"uk_cwt", 0, 50802.34544, false},
    {"lcwt", 0, 50802.34544, false},
    {"hweight", 0, 50802.34544, false},
    {"sg", 0, 14593.902937206, false},
    // 1 distance (metre)
    {"m", 1, 1, true},
    {"mi", 1, 1609.344, false},
    {"Nmi", 1, 1852, false},
    {"in", 1, 0.0254, false},
    {"ft", 1, 0.3048, false},
    {"yd", 1, 0.9144, false},
    {"ang", 1, 1e-10, true},
    {"ell", 1, 1.143, false},
    {"ly", 1, kLightYear, true},
    {"parsec", 1, kParsec, true},
    {"pc", 1, kParsec, true},
    {"pica", 1, 0.0254 / 6, false},
    {"Pica", 1, kPoint, false},
    {"Picapt", 1, kPoint, false},
    {"survey_mi", 1, 1609.3472186944, false},
    // 2 time (second)
    {"yr", 2, 31557600, false},
    {"day", 2, 86400, false},
    {"d", 2, 86400, false},
    {"hr", 2, 3600, false},
    {"mn", 2, 60, false},
    {"min", 2, 60, false},
    {"sec", 2, 1, true},
    {"s", 2, 1, true},
    // 3 pressure (pascal)
    {"Pa", 3, 1, true},
    {"p", 3, 1, true},
    {"atm", 3, 101325, true},
    {"at", 3, 101325, true},
    {"mmHg", 3, 133.322, true},
    {"psi", 3, 6894.75729316836, false},
    {"Torr", 3, 101325.0 / 760, false},
    // 4 force (newton)
    {"N", 4, 1, true},
    {"dyn", 4, 1e-5, true},
    {"dy", 4, 1e-5, true},
    {"lbf", 4, 4.4482216152605, false},
    {"pond", 4, 0.00980665, true},
    // 5 energy (joule)
    {"J", 5, 1, true},
    {"e", 5, 1e-7, true},
    {"c", 5, 4.184, true},
    {"cal", 5, 4.1868, true},
    {"eV", 5, 1.602176634e-19, true},
    {"ev", 5, 1.602176634e-19, true},
    {"HPh", 5, 2684519.53769617, false},
    {"hh", 5, 2684519.53769617, false},
    {"Wh", 5, 3600, true},
    {"wh", 5, 3600, true},
    {"flb", 5, 1.3558179483314, false},
    {"BTU", 5, 1055.05585262, false},
    {"btu", 5, 1055.05585262, false},
    // 6 power (watt)
    {"W", 6, 1, true},
    {"w", 6, 1, true},
    {"HP", 6, 745.69987158227, false},
    {"h", 6, 745.69987158227, false},
    {"PS", 6, 735.49875, false},
    // 7 magnetism (tesla)
    {"T", 7, 1, true},
    {"ga", 7, 1e-4, true},
    // 9 volume (cubic metre)
    {"l", 9, 1e-3, true},
    {"L", 9, 1e-3, true},
    {"lt", 9, 1e-3, true},
    {"tsp", 9, 4.92892159375e-6, false},
    {"tspm", 9, 5e-6, false},
    {"tbs", 9, 1.478676478125e-5, false},
    {"oz", 9, 2.95735295625e-5, false},
    {"cup", 9, 2.365882365e-4, false},
    {"pt", 9, 4.73176473e-4, false},
    {"us_pt", 9, 4.73176473e-4, false},
    {"uk_pt", 9, 5.6826125e-4, false},
    {"qt", 9, 9.46352946e-4, false},
    {"uk_qt", 9, 1.1365225e-3, false},
    {"gal", 9, 3.785411784e-3, false},
    {"uk_gal", 9, 4.54609e-3, false},
    {"m3", 9, 1, true},
    {"ft3", 9, 0.028316846592, false},
    {"in3", 9, 1.6387064e-5, false},
    {"yd3", 9, 0.764554857984, false},
    {"barrel", 9, 0.158987294928, false},
    {"bushel", 9, 0.03523907016688, false},
    {"ang3", 9, 1e-30, true},
    {"ly3", 9, kLightYear* kLightYear* kLightYear, false},
    {"mi3", 9, 1609.344 * 1609.344 * 1609.344, false},
    {"Nmi3", 9, 1852.0 * 1852 * 1852, false},
    {"Pica3", 9, kPoint* kPoint* kPoint, false},
    {"Picapt3", 9, kPoint* kPoint* kPoint, false},
    {"GRT", 9, 2.8316846592, false},  // 100 cubic feet
    {"regton", 9, 2.8316846592, false},
    {"MTON", 9, 1.13267386368, false},  // 40 cubic feet
    // 10 area (square metre)
    {"m2", 10, 1, true},
    {"ha", 10, 1e4, false},
    {"ar", 10, 100, true},
    {"ft2", 10, 0.09290304, false},
    {"in2", 10, 6.4516e-4, false},
    {"yd2", 10, 0.83612736, false},
    {"mi2", 10, 2589988.110336, false},
    {"uk_acre", 10, 4046.8564224, false},
    {"us_acre", 10, 4046.87260987425, false},
    {"ang2", 10, 1e-20, true},
    {"ly2", 10, kLightYear* kLightYear, false},
    {"Nmi2", 10, 1852.0 * 1852, false},
    {"Pica2", 10, kPoint* kPoint, false},
    {"Picapt2", 10, kPoint* kPoint, false},
    {"Morgen", 10, 2500, false},
    // 11 information (bit)
    {"bit", 11, 1, true},
    {"byte", 11, 8, true},
    // 12 speed (metre per second)
    {"m/s", 12, 1, true},
    {"m/sec", 12, 1, true},
    {"m/h", 12, 1 / 3600.0, true},
    {"m/hr", 12, 1 / 3600.0, true},
    {"mph", 12, 0.44704, false},
    {"kn", 12, 1852 / 3600.0, false},
    {"admkn", 12, 0.514773333333333, false},
};

struct Prefix {
  std::string_view name;
  double factor;
};
constexpr Prefix kPrefixes[] = {
    {"Y", 1e24},    {"Z", 1e21},    {"E", 1e18},    {"P", 1e15},    {"T", 1e12},    {"G", 1e9},
    {"M", 1e6},     {"k", 1e3},     {"h", 1e2},     {"da", 1e1},    {"e", 1e1},     {"d", 1e-1},
    {"c", 1e-2},    {"m", 1e-3},    {"u", 1e-6},    {"n", 1e-9},    {"p", 1e-12},   {"f", 1e-15},
    {"a", 1e-18},   {"z", 1e-21},   {"y", 1e-24},   {"ki", 0x1p10}, {"Mi", 0x1p20}, {"Gi", 0x1p30},
    {"Ti", 0x1p40}, {"Pi", 0x1p50}, {"Ei", 0x1p60}, {"Zi", 0x1p70}, {"Yi", 0x1p80}};

std::optional<std::pair<Unit, double>> find_unit(std::string_view written) {
  // "m^2" and "ft^3" are the other spellings of "m2" and "ft3".
  std::string name(written);
  if (name.size() > 2 && name[name.size() - 2] == '^' && (name.back() == '2' || name.back() == '3'))
    name.erase(name.size() - 2, 1);
  for (const auto& u : kUnits)
    if (u.name == name) return std::pair{u, 1.0};
  for (const auto& p : kPrefixes) {
    if (!name.starts_with(p.name)) continue;
    auto rest = name.substr(p.name.size());
    for (const auto& u : kUnits) {
      if (!u.metric || u.name != rest) continue;
      double f = p.factor;
      if (rest.size() >= 2 && (rest.back() == '2' || rest.back() == '3') && u.category >= 9)
        f = std::pow(f, rest.back() - '0');
      return std::pair{u, f};
    }
  }
  return std::nullopt;
}

double to_kelvin(double v, std::string_view u) {
  if (u == "C" || u == "cel") return v + 273.15;
  if (u == "F" || u == "fah") return (v - 32) * 5 / 9 + 273.15;
  if (u == "Rank") return v * 5 / 9;
  if (u == "Reau") return v * 1.25 + 273.15;
  return v;
}
double from_kelvin(double v, std::string_view u) {
  if (u == "C" || u == "cel") return v - 273.15;
  if (u == "F" || u == "fah") return (v - 273.15) * 9 / 5 + 32;
  if (u == "Rank") return v * 9 / 5;
  if (u == "Reau") return (v - 273.15) / 1.25;
  return v;
}
bool is_temperature(std::string_view u) {
  return u == "C" || u == "cel" || u == "F" || u == "fah" || u == "K" || u == "kel" ||
         u == "Rank" || u == "Reau";
}

Value fn_convert(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  auto from = to_text(a[1], ctx);
  if (!from) return from.error();
  auto to = to_text(a[2], ctx);
  if (!to) return to.error();
  if (is_temperature(*from) || is_temperature(*to)) {
    if (!is_temperature(*from) || !is_temperature(*to)) return ErrorCode::NA;
    return number_result(from_kelvin(to_kelvin(x, *from), *to));
  }
  auto f = find_unit(*from), t = find_unit(*to);
  if (!f || !t || f->first.category != t->first.category) return ErrorCode::NA;
  return number_result(x * f->first.factor * f->second / (t->first.factor * t->second));
}

constexpr FunctionInfo kEngineering[] = {
    {"BIN2DEC", 1, 1, "v", 1, convert_base<2, 10>},
    {"BIN2HEX", 1, 2, "v", 1, convert_base<2, 16>},
    {"BIN2OCT", 1, 2, "v", 1, convert_base<2, 8>},
    {"DEC2BIN", 1, 2, "v", 1, convert_base<10, 2>},
    {"DEC2HEX", 1, 2, "v", 1, convert_base<10, 16>},
    {"DEC2OCT", 1, 2, "v", 1, convert_base<10, 8>},
    {"HEX2BIN", 1, 2, "v", 1, convert_base<16, 2>},
    {"HEX2DEC", 1, 1, "v", 1, convert_base<16, 10>},
    {"HEX2OCT", 1, 2, "v", 1, convert_base<16, 8>},
    {"OCT2BIN", 1, 2, "v", 1, convert_base<8, 2>},
    {"OCT2DEC", 1, 1, "v", 1, convert_base<8, 10>},
    {"OCT2HEX", 1, 2, "v", 1, convert_base<8, 16>},
    {"BITAND", 2, 2, "v", 1, bit_op<0>},
    {"BITOR", 2, 2, "v", 1, bit_op<1>},
    {"BITXOR", 2, 2, "v", 1, bit_op<2>},
    {"BITLSHIFT", 2, 2, "v", 1, fn_bitlshift},
    {"BITRSHIFT", 2, 2, "v", 1, fn_bitrshift},
    {"DELTA", 1, 2, "v", 1, fn_delta},
    {"GESTEP", 1, 2, "v", 1, fn_gestep},
    {"ERF", 1, 2, "v", 1, fn_erf},
    {"ERF.PRECISE", 1, 1, "v", 1, fn_erf_precise},
    {"ERFC", 1, 1, "v", 1, fn_erfc},
    {"ERFC.PRECISE", 1, 1, "v", 1, fn_erfc},
    {"CONVERT", 3, 3, "v", 1, fn_convert},
    {"COMPLEX", 2, 3, "v", 1, fn_complex},
    {"IMABS", 1, 1, "v", 1, fn_imabs},
    {"IMAGINARY", 1, 1, "v", 1, fn_imaginary},
    {"IMREAL", 1, 1, "v", 1, fn_imreal},
    {"IMSUM", 1, 255, "r", 1, fn_imsum},
    {"IMSUB", 2, 2, "v", 1, fn_imsub},
    {"IMPRODUCT", 1, 255, "r", 1, fn_improduct},
    {"IMDIV", 2, 2, "v", 1, fn_imdiv},
};

}  // namespace

std::span<const FunctionInfo> engineering_functions() { return kEngineering; }

}  // namespace formula
