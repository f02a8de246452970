// The distributions and their inverses beside mpmath, an arbitrary-precision library whose
// incomplete gamma and beta functions share no code or method with ours: the grids are built by
// a Python script that also computes each reference value at 50 digits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "formula/workbook.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace formula {
namespace {

// Prints [formula, reference text, tolerance] for every grid point in the domain of its function;
// degrees of freedom are whole, as the functions truncate them. Inverses are found by bisection
// on mpmath's own distribution function.
constexpr const char* kGrids = R"PY(
import json
import mpmath as mp
mp.mp.dps = 50
out = []
CLOSED, ITER = 1e-12, 1e-9

def num(x):
    s = repr(float(x))
    return s if "e" not in s else mp.nstr(mp.mpf(x), 17, min_fixed=-400, max_fixed=400)

def add(name, args, ref, tol):
    out.append([name + "(" + ",".join(a if isinstance(a, str) else num(a) for a in args) + ")",
                mp.nstr(ref, 25), tol])

def invert(cdf, p, lo, hi):
    if lo < 0 and cdf(0) == p:
        return mp.mpf(0)
    lo, hi = mp.mpf(lo), mp.mpf(hi)
    while cdf(hi) < p:
        hi *= 2
    for _ in range(200):
        mid = (lo + hi) / 2
        if cdf(mid) < p: lo = mid
        else: hi = mid
    return (lo + hi) / 2

P = [0.001, 0.025, 0.3, 0.5, 0.77, 0.975, 0.999]
ncdf = lambda x, m=0, s=1: mp.ncdf(x, m, s)
for x in [-7.5, -3, -0.5, 0, 1.25, 4, 8.5]:
    for m, s in [(0, 1), (3, 2), (-1, 0.25)]:
        add("NORM.DIST", [x, m, s, "TRUE"], ncdf(x, m, s), ITER)
        add("NORM.DIST", [x, m, s, "FALSE"], mp.npdf(x, m, s), CLOSED)
    add("NORM.S.DIST", [x, "TRUE"], ncdf(x), ITER)
    add("ERF", [x], mp.erf(x), ITER)
    add("ERFC", [x], mp.erfc(x), ITER)
for p in P:
    add("NORM.S.INV", [p], mp.sqrt(2) * mp.erfinv(2 * mp.mpf(p) - 1), ITER)
    add("NORM.INV", [p, 3, 2], 3 + 2 * mp.sqrt(2) * mp.erfinv(2 * mp.mpf(p) - 1), ITER)
    add("LOGNORM.INV", [p, 1, 0.5], mp.exp(1 + 0.5 * mp.sqrt(2) * mp.erfinv(2 * mp.mpf(p) - 1)), ITER)
for x in [0.05, 1, 2.7, 15]:
    for m, s in [(0, 1), (1, 0.5)]:
        add("LOGNORM.DIST", [x, m, s, "TRUE"], ncdf(mp.log(x), m, s), ITER)
        add("LOGNORM.DIST", [x, m, s, "FALSE"], mp.npdf(mp.log(x), m, s) / x, CLOSED)

G = lambda a, b: (lambda x: mp.gammainc(a, 0, x / b, regularized=True))
for a, b in [(0.5, 1), (1, 2), (3, 2), (9.5, 0.5), (40, 3)]:
    for x in [0.01, 0.5, 2, 7.5, 30, 150]:
        add("GAMMA.DIST", [x, a, b, "TRUE"], G(a, b)(x), ITER)
        add("GAMMA.DIST", [x, a, b, "FALSE"],
            mp.power(x, a - 1) * mp.exp(-x / b) / (mp.gamma(a) * mp.power(b, a)), ITER)
    for p in P:
        add("GAMMA.INV", [p, a, b], invert(G(a, b), p, 0, 1), ITER)
for x in [0.1, 0.5, 1, 4.5, 30, 171.5]:
    add("GAMMALN", [x], mp.loggamma(x), ITER)
    add("GAMMA", [x], mp.gamma(x), ITER)

B = lambda a, b: (lambda x: mp.betainc(a, b, 0, x, regularized=True))
for a, b in [(0.5, 0.5), (2, 5), (1, 1), (8, 3.5), (60, 40)]:
    for x in [0.001, 0.2, 0.5, 0.8, 0.999]:
        add("BETA.DIST", [x, a, b, "TRUE"], B(a, b)(x), ITER)
        add("BETA.DIST", [x, a, b, "FALSE"],
            mp.power(x, a - 1) * mp.power(1 - x, b - 1) / mp.beta(a, b), ITER)
    add("BETA.DIST", [3, a, b, "TRUE", 2, 6], B(a, b)(mp.mpf(1) / 4), ITER)
    for p in P:
        add("BETA.INV", [p, a, b], invert(B(a, b), p, 0, 1), ITER)

for k in [1, 2, 3, 7, 25, 120]:
    C = G(mp.mpf(k) / 2, 2)
    for x in [0.01, 0.7, 3, 11, 60, 200]:
        add("CHISQ.DIST", [x, k, "TRUE"], C(x), ITER)
        add("CHISQ.DIST.RT", [x, k], mp.gammainc(mp.mpf(k) / 2, mp.mpf(x) / 2, mp.inf, regularized=True), ITER)
    for p in P:
        add("CHISQ.INV", [p, k], invert(C, p, 0, 1), ITER)
        add("CHISQ.INV.RT", [p, k], invert(C, 1 - mp.mpf(p), 0, 1), ITER)

# Right tails are computed as such, never as 1 minus a distribution near 1.
def ttail(v, t):
    t = mp.mpf(t)
    return mp.betainc(mp.mpf(v) / 2, 0.5, 0, v / (v + t * t), regularized=True) / 2
def tcdf(v):
    return lambda t: 1 - ttail(v, t) if t > 0 else ttail(v, t)
for v in [1, 2, 5, 30, 400]:
    T = tcdf(v)
    for t in [-12, -2, -0.3, 0.3, 1.5, 4, 25]:
        add("T.DIST", [t, v, "TRUE"], T(t), ITER)
        add("T.DIST", [t, v, "FALSE"], mp.gamma((v + 1) / mp.mpf(2)) / (mp.sqrt(v * mp.pi) * mp.gamma(v / mp.mpf(2)))
            * mp.power(1 + mp.mpf(t) ** 2 / v, -(v + 1) / mp.mpf(2)), ITER)
        if t > 0:
            add("T.DIST.RT", [t, v], ttail(v, t), ITER)
            add("T.DIST.2T", [t, v], 2 * ttail(v, t), ITER)
    for p in P:
        add("T.INV", [p, v], invert(T, p, -1e6, 1), ITER)
        add("T.INV.2T", [p, v], invert(T, 1 - mp.mpf(p) / 2, 0, 1), ITER)

def fcdf(d1, d2):
    return lambda x: mp.betainc(mp.mpf(d1) / 2, mp.mpf(d2) / 2, 0, d1 * x / (d1 * x + d2), regularized=True)
for d1, d2 in [(1, 1), (3, 9), (10, 2), (50, 70)]:
    F = fcdf(d1, d2)
    for x in [0.01, 0.4, 1, 3.3, 40]:
        add("F.DIST", [x, d1, d2, "TRUE"], F(x), ITER)
        add("F.DIST.RT", [x, d1, d2],
            mp.betainc(mp.mpf(d2) / 2, mp.mpf(d1) / 2, 0, d2 / mp.mpf(d1 * x + d2), regularized=True), ITER)
    for p in P:
        add("F.INV", [p, d1, d2], invert(F, p, 0, 1), ITER)
        add("F.INV.RT", [p, d1, d2], invert(F, 1 - mp.mpf(p), 0, 1), ITER)

# Shapes below 0.5 and quantiles down to the smallest normal double: each inverse against
# mpmath's root (bisection on the logarithm), and the round trip through our own distribution,
# which the rows above check against mpmath, within 1e-12 of p.
TINY = mp.mpf(2) ** -1022
def invert_log(f, p, top, falling):
    lo, hi = mp.log(mp.mpf(10) ** -330), mp.log(top)
    below = lambda x: (f(x) > p) if falling else (f(x) < p)
    if below(mp.exp(hi)): return None
    for _ in range(260):
        mid = (lo + hi) / 2
        if below(mp.exp(mid)): lo = mid
        else: hi = mid
    return mp.exp((lo + hi) / 2)
# A right tail is inverted as one; a beta root within 1e-9 of 1 has no double that keeps p.
def inverse(name, args, f, dist, p, top=1e12, falling=False):
    x = invert_log(f, p, top, falling)
    if x is None or x < TINY or (top == 1 and x > 1 - mp.mpf(10) ** -9): return
    inv = name + "(" + ",".join(num(a) for a in [p] + args) + ")"
    add(name, [p] + args, x, ITER)
    rest = ",".join(a if isinstance(a, str) else num(a) for a in dist[1])
    out.append([dist[0] + "(" + inv + "," + rest + ")", mp.nstr(mp.mpf(p), 25), CLOSED])
for a, b in [(0.01, 1), (0.1, 1), (1e-5, 2), (0.3, 0.5), (0.05, 1e6)]:
    for x in [1e-300, 1e-30, 1e-5, 0.3, 4]:
        add("GAMMA.DIST", [x, a, b, "TRUE"], G(a, b)(x), ITER)
    for p in [1e-300, 1e-100, 1e-30, 0.01, 0.5, 0.99]:
        inverse("GAMMA.INV", [a, b], G(a, b), ("GAMMA.DIST", [a, b, "TRUE"]), p)
for a, b in [(0.01, 100), (0.01, 1), (0.05, 0.05), (1e-5, 3), (0.2, 1e4), (3, 0.01)]:
    for x in [1e-300, 1e-30, 1e-5, 0.3, 0.9]:
        add("BETA.DIST", [x, a, b, "TRUE"], B(a, b)(x), ITER)
    for p in [1e-300, 1e-100, 1e-30, 0.01, 0.5, 0.99]:
        inverse("BETA.INV", [a, b], B(a, b), ("BETA.DIST", [a, b, "TRUE"]), p, 1)
for k in [1, 2, 5]:
    for p in [1e-300, 1e-100, 1e-12, 0.5]:
        inverse("CHISQ.INV", [k], G(mp.mpf(k) / 2, 2), ("CHISQ.DIST", [k, "TRUE"]), p)
        Q = lambda x, k=k: mp.gammainc(mp.mpf(k) / 2, mp.mpf(x) / 2, mp.inf, regularized=True)
        inverse("CHISQ.INV.RT", [k], Q, ("CHISQ.DIST.RT", [k]), p, 1e6, True)
for v in [1, 3, 30]:
    for p in [1e-300, 1e-60, 1e-12, 0.25]:
        inverse("T.INV.2T", [v], lambda t, v=v: 2 * ttail(v, t), ("T.DIST.2T", [v]), p, 1e300, True)
for d1, d2 in [(1, 1), (3, 9)]:
    for p in [1e-200, 1e-30, 0.5]:
        inverse("F.INV", [d1, d2], fcdf(d1, d2), ("F.DIST", [d1, d2, "TRUE"]), p)
        RT = lambda x, d1=d1, d2=d2: mp.betainc(mp.mpf(d2) / 2, mp.mpf(d1) / 2, 0, d2 / (d1 * x + d2), regularized=True)
        inverse("F.INV.RT", [d1, d2], RT, ("F.DIST.RT", [d1, d2]), p, 1e300, True)

for x in [0, 0.2, 3, 40]:
    for lam in [0.5, 2]:
        add("EXPON.DIST", [x, lam, "TRUE"], 1 - mp.exp(-lam * mp.mpf(x)), CLOSED)
        add("EXPON.DIST", [x, lam, "FALSE"], lam * mp.exp(-lam * mp.mpf(x)), CLOSED)
    for a, b in [(0.5, 1), (2, 3)]:
        add("WEIBULL.DIST", [x, a, b, "TRUE"], 1 - mp.exp(-mp.power(mp.mpf(x) / b, a)), CLOSED)
        if x > 0:
            add("WEIBULL.DIST", [x, a, b, "FALSE"],
                a / mp.mpf(b) ** a * mp.power(x, a - 1) * mp.exp(-mp.power(mp.mpf(x) / b, a)), CLOSED)

for lam in [0.3, 4, 75]:
    for k in [0, 1, 5, 60, 150]:
        add("POISSON.DIST", [k, lam, "FALSE"], mp.power(lam, k) * mp.exp(-lam) / mp.factorial(k), ITER)
        add("POISSON.DIST", [k, lam, "TRUE"], mp.gammainc(k + 1, lam, mp.inf, regularized=True), ITER)
for n, p in [(10, 0.5), (60, 0.75), (1000, 0.003)]:
    pmf = lambda k: mp.binomial(n, k) * mp.power(p, k) * mp.power(1 - mp.mpf(p), n - k)
    for k in [0, 1, n // 3, n // 2, n - 1, n]:
        add("BINOM.DIST", [k, n, p, "FALSE"], pmf(k), ITER)
        add("BINOM.DIST", [k, n, p, "TRUE"], mp.fsum(pmf(i) for i in range(k + 1)), ITER)
for r, p in [(1, 0.5), (5, 0.25), (30, 0.9)]:
    pmf = lambda k: mp.binomial(k + r - 1, k) * mp.power(p, r) * mp.power(1 - mp.mpf(p), k)
    for k in [0, 3, 20]:
        add("NEGBINOM.DIST", [k, r, p, "FALSE"], pmf(k), ITER)
        add("NEGBINOM.DIST", [k, r, p, "TRUE"], mp.fsum(pmf(i) for i in range(k + 1)), ITER)
for N, K, n in [(20, 8, 5), (500, 120, 60)]:
    pmf = lambda k: mp.binomial(K, k) * mp.binomial(N - K, n - k) / mp.binomial(N, n)
    for k in [0, 2, 5]:
        add("HYPGEOM.DIST", [k, n, K, N, "FALSE"], pmf(k), ITER)
        add("HYPGEOM.DIST", [k, n, K, N, "TRUE"], mp.fsum(pmf(i) for i in range(k + 1)), ITER)
print(json.dumps(out))
)PY";

TEST(Mpmath, DistributionsAgree) {
  PELTO_REQUIRE_PEER(::access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
  pelto::test::TempDir dir;
  const auto script = dir.write("grids.py", kGrids);
  const auto run = pelto::test::run_command("/usr/bin/python3 '" + script.string() + "' 2>&1");
  PELTO_REQUIRE_PEER(run.out.find("No module named 'mpmath'") == std::string::npos,
                     "python3-mpmath");
  ASSERT_EQ(run.status, 0) << run.out;
  const auto cases = nlohmann::json::parse(run.out);
  ASSERT_GT(cases.size(), 600u);

  Workbook wb;
  wb.add_sheet("S");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto formula = cases[i][0].get<std::string>();
    auto ok = wb.set_formula(0, int(i), 0, formula, FormulaMode::Single);
    ASSERT_TRUE(ok) << formula << ": " << ok.error();
  }
  wb.recalculate();
  int mismatches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto formula = cases[i][0].get<std::string>();
    const double want = std::strtod(cases[i][1].get<std::string>().c_str(), nullptr);
    const double tolerance = cases[i][2].get<double>();
    const Value& ours = wb.value(0, int(i), 0);
    // Relative agreement, with an absolute floor far below anything a sheet displays, so
    // probabilities that underflow towards zero are compared by magnitude, not by digits.
    const bool same = ours.is_number() && std::fabs(ours.number() - want) <=
                                              tolerance * std::max(std::fabs(want), 1e-280);
    if (!same && ++mismatches <= 400) {
      ADD_FAILURE() << formula << ": ours " << display_text(ours) << ", mpmath "
                    << cases[i][1].get<std::string>();
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << cases.size() << " calls";
}

}  // namespace
}  // namespace formula
