#pragma once
// Numerical building blocks of the statistical and financial functions. Every iteration is
// bounded; a result that did not converge is nothing (the functions give #NUM!).

#include <functional>
#include <limits>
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
// The x > 0 (and at most `most`) where a monotone function reaches `target`: increasing, as a
// distribution function, or decreasing, as a right tail. The search runs on the logarithm of x
// until the bracket is within a factor 2, then on x, and ends when the bracket is a few units in
// the last place of the root: a root of 1E-300 comes to the same relative precision as one of 1.
// A root below the smallest normal double is 0; nothing when `f` fails or no root is reached.
std::optional<double> solve_positive(const std::function<std::optional<double>(double)>& f,
                                     double target, double guess, bool increasing,
                                     double most = std::numeric_limits<double>::max());

}  // namespace formula
