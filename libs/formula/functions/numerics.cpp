#include "formula/functions/numerics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace formula {

namespace {
constexpr int kMaxIterations = 10000;
constexpr double kEps = 1e-16;
constexpr double kTiny = 1e-300;
}  // namespace

namespace {
// P(a, x) or Q(a, x): the series below a + 1 gives P and the continued fraction above gives Q, so
// the tail each expansion computes keeps its relative precision and the other is its complement.
std::optional<double> gamma_pq(double a, double x, bool upper) {
  if (x <= 0) return upper ? 1.0 : 0.0;
  if (a <= 0) return std::nullopt;
  const double log_prefix = a * std::log(x) - x - std::lgamma(a);
  if (x < a + 1) {
    double sum = 1 / a, term = sum, ap = a;
    for (int n = 0; n < kMaxIterations; ++n) {
      ap += 1;
      term *= x / ap;
      sum += term;
      if (std::fabs(term) < std::fabs(sum) * kEps) {
        const double p = sum * std::exp(log_prefix);
        return upper ? 1 - p : p;
      }
    }
    return std::nullopt;
  }
  // Continued fraction for Q(a, x) (modified Lentz).
  double b = x + 1 - a, c = 1 / kTiny, d = 1 / b, h = d;
  for (int i = 1; i < kMaxIterations; ++i) {
    double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = b + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1 / d;
    double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1) < kEps) {
      const double q = std::exp(log_prefix) * h;
      return upper ? q : 1 - q;
    }
  }
  return std::nullopt;
}
}  // namespace

std::optional<double> gamma_p(double a, double x) { return gamma_pq(a, x, false); }
std::optional<double> gamma_q(double a, double x) { return gamma_pq(a, x, true); }

namespace {
std::optional<double> beta_cf(double x, double a, double b) {
  double qab = a + b, qap = a + 1, qam = a - 1, c = 1, d = 1 - qab * x / qap;
  if (std::fabs(d) < kTiny) d = kTiny;
  d = 1 / d;
  double h = d;
  for (int m = 1; m < kMaxIterations; ++m) {
    int m2 = 2 * m;
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1 / d;
    h *= d * c;
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1 / d;
    double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1) < kEps) return h;
  }
  return std::nullopt;
}
}  // namespace

std::optional<double> beta_i(double x, double a, double b) {
  if (x <= 0) return 0.0;
  if (x >= 1) return 1.0;
  if (a <= 0 || b <= 0) return std::nullopt;
  const double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) +
                                a * std::log(x) + b * std::log1p(-x));
  if (x < (a + 1) / (a + b + 2)) {
    auto cf = beta_cf(x, a, b);
    if (!cf) return std::nullopt;
    return front * *cf / a;
  }
  auto cf = beta_cf(1 - x, b, a);
  if (!cf) return std::nullopt;
  return 1 - front * *cf / b;
}

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
double normal_pdf(double x) {
  return std::exp(-0.5 * x * x) / std::sqrt(2 * 3.14159265358979323846);
}

double normal_inv(double p) {
  // Acklam's rational approximation, then Halley steps on the exact distribution.
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                                 -2.759285104469687e+02, 1.383577518672690e+02,
                                 -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                                 -1.556989798598866e+02, 6.680131188771972e+01,
                                 -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                                 -2.400758277161838e+00, -2.549732539343734e+00,
                                 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01,
                                 2.445134137142996e+00, 3.754408661907416e+00};
  double q, r, x;
  if (p < 0.02425) {
    q = std::sqrt(-2 * std::log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  } else if (p <= 1 - 0.02425) {
    q = p - 0.5;
    r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
  } else {
    q = std::sqrt(-2 * std::log1p(-p));
    x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  }
  // Halley steps on the exact distribution; the tail nearer p keeps the error's precision.
  for (int i = 0; i < 3; ++i) {
    double e = p < 0.5 ? 0.5 * std::erfc(-x / std::sqrt(2.0)) - p
                       : (1 - p) - 0.5 * std::erfc(x / std::sqrt(2.0));
    double u = e * std::sqrt(2 * 3.14159265358979323846) * std::exp(x * x / 2);
    x = x - u / (1 + x * u / 2);
  }
  return x;
}

std::optional<double> find_root(const std::function<double(double)>& f, double lo, double hi,
                                double tolerance, int max_steps) {
  double flo = f(lo), fhi = f(hi);
  if (!std::isfinite(flo) || !std::isfinite(fhi)) return std::nullopt;
  if (flo == 0) return lo;
  if (fhi == 0) return hi;
  if ((flo > 0) == (fhi > 0)) return std::nullopt;
  for (int i = 0; i < max_steps; ++i) {
    double mid = i % 2 == 0 ? lo - flo * (hi - lo) / (fhi - flo) : (lo + hi) / 2;
    if (!(mid > lo && mid < hi)) mid = (lo + hi) / 2;
    double fm = f(mid);
    if (!std::isfinite(fm)) return std::nullopt;
    if (fm == 0 || std::fabs(hi - lo) <= tolerance * std::max(1.0, std::fabs(mid))) return mid;
    if ((fm > 0) == (flo > 0)) {
      lo = mid;
      flo = fm;
    } else {
      hi = mid;
      fhi = fm;
    }
  }
  return (lo + hi) / 2;
}

std::optional<double> solve_positive(const std::function<std::optional<double>(double)>& f,
                                     double target, double guess, bool increasing, double most) {
  // g rises through 0 at the root whichever way f goes.
  auto g = [&](double x) -> std::optional<double> {
    auto v = f(x);
    if (!v || std::isnan(*v)) return std::nullopt;
    return increasing ? *v - target : target - *v;
  };
  constexpr double kSmallest = std::numeric_limits<double>::min();
  double x = std::clamp(std::isfinite(guess) ? guess : 1.0, kSmallest, most);
  auto gx = g(x);
  if (!gx) return std::nullopt;
  if (*gx == 0) return x;
  double lo, hi, glo, ghi;
  // The bracket grows by squaring factors, so any root of the double range is inside in a dozen
  // steps.
  double factor = 2;
  if (*gx < 0) {
    lo = x, glo = *gx;
    while (true) {
      if (lo >= most) return std::nullopt;
      hi = lo > most / factor ? most : lo * factor;
      auto v = g(hi);
      if (!v) return std::nullopt;
      if (*v >= 0) {
        ghi = *v;
        break;
      }
      lo = hi, glo = *v;
      factor = std::min(factor * factor, 1e100);
    }
  } else {
    hi = x, ghi = *gx;
    while (true) {
      if (hi <= kSmallest) return 0.0;  // the root underflows
      lo = hi < kSmallest * factor ? kSmallest : hi / factor;
      auto v = g(lo);
      if (!v) return std::nullopt;
      if (*v < 0) {
        glo = *v;
        break;
      }
      if (lo == kSmallest) return *v == 0 ? lo : 0.0;
      hi = lo, ghi = *v;
      factor = std::min(factor * factor, 1e100);
    }
  }
  // Bisection on the logarithm while the bracket spans more than a factor 2, then regula falsi
  // (Illinois) on x with every third step a plain halving, so it always closes in.
  int side = 0;
  for (int step = 0; step < 400; ++step) {
    if (ghi == 0) return hi;
    double mid;
    if (hi > 2 * lo) {
      mid = lo * std::sqrt(hi / lo);
    } else {
      if (hi - lo <= 4 * std::numeric_limits<double>::epsilon() * lo) break;
      mid = step % 3 == 2 ? lo + (hi - lo) / 2 : lo - glo * (hi - lo) / (ghi - glo);
      if (!(mid > lo && mid < hi)) mid = lo + (hi - lo) / 2;
      if (!(mid > lo && mid < hi)) break;  // no double between them
    }
    auto v = g(mid);
    if (!v) return std::nullopt;
    if (*v < 0) {
      lo = mid, glo = *v;
      if (side == -1) ghi /= 2;
      side = -1;
    } else {
      hi = mid, ghi = *v;
      if (side == 1) glo /= 2;
      side = 1;
    }
  }
  // glo and ghi may have been halved; the end nearer the root by its own values wins.
  auto a = g(lo), b = g(hi);
  if (!a || !b) return std::nullopt;
  return std::fabs(*a) < std::fabs(*b) ? lo : hi;
}

}  // namespace formula
