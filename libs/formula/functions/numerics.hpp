#pragma once
// Numerical building blocks of the statistical and financial functions. Every iteration is
// bounded; a result that did not converge is nothing (the functions give #NUM!).

#include <functional>
#include <optional>

namespace formula {

// Regularised lower incomplete gamma P(a, x).
std::optional<double> gamma_p(double a, double x);
// Regularised upper incomplete gamma Q(a, x) = 1 - P(a, x), computed without that subtraction
// where it would cancel, so far right tails keep their digits.
std::optional<double> gamma_q(double a, double x);
// Regularised incomplete beta I_x(a, b).
std::optional<double> beta_i(double x, double a, double b);
double normal_cdf(double x);
double normal_pdf(double x);
// The standard normal quantile (0 < p < 1).
double normal_inv(double p);
// A root of f in [lo, hi] where f(lo) and f(hi) differ in sign (bisection with secant steps).
std::optional<double> find_root(const std::function<double(double)>& f, double lo, double hi,
                                double tolerance = 1e-15, int max_steps = 300);
// The x in [lo, hi] where the increasing function cdf reaches p.
std::optional<double> invert_increasing(const std::function<std::optional<double>(double)>& cdf,
                                        double p, double lo, double hi);

}  // namespace formula
