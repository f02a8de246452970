#include "tendril/core/cursor/motion.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

CursorMotionProfile travel(std::uint64_t min, std::uint64_t max) {
  CursorMotionProfile p;
  p.travel_min_ms = min;
  p.travel_max_ms = max;
  return p;
}

std::uint64_t duration(const CursorMotionProfile& p, double distance) {
  return plan_cursor_motion(p, 0, {10, 20}, {10 + distance, 20}).duration_ms;
}

std::string failure(const CursorMotionProfile& p) {
  auto r = validate_cursor_motion_profile(p);
  if (r) return "";
  EXPECT_EQ(r.error().code, ErrorCode::InvalidArgs);
  EXPECT_FALSE(r.error().suggestion || r.error().details);
  return r.error().message;
}

TEST(CursorMotion, TravelTimeGrowsWithDistanceWithinTheProfileBounds) {
  const struct {
    CursorMotionProfile profile;
    double distance;
    std::uint64_t ms;
  } cases[] = {
      {{}, 40, 110},
      {{}, 100, 166},
      {{}, 300, 256},
      {{}, 600, 320},
      {{}, 5000, 320},
      {{}, 5, 90},
      {{}, 1.5, 90},
      {{}, 1.4, 0},
      {{}, 0, 0},
      {travel(60, 200), 100, 106},
      {travel(60, 200), 1000, 200},
      {travel(30, 400), 100, 153},
      {travel(30, 400), 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duration(c.profile, c.distance), c.ms)
        << c.distance << " points, " << c.profile.travel_min_ms << "-" << c.profile.travel_max_ms;
  }
  // A diagonal move is as long as its length.
  EXPECT_EQ(plan_cursor_motion({}, 0, {0, 0}, {60, 80}).duration_ms, 166u);
}

TEST(CursorMotion, ProfileBoundsAndTheirMessages) {
  const std::string kTravel = "Cursor --travel-ms needs 30 <= MIN <= MAX";
  const std::string kSum = "Cursor travel max plus dwell must not exceed 700 ms";
  const std::string kDwell = "Cursor --dwell-ms must be between 0 and 300";
  const auto with = [](auto change) {
    CursorMotionProfile p;
    change(p);
    return p;
  };
  const struct {
    const char* what;
    CursorMotionProfile profile;
    std::string failure;
  } cases[] = {
      {"the default", {}, ""},
      {"travel_min 29", travel(29, 320), kTravel},
      {"travel 30 to 30", travel(30, 30), ""},
      {"min above max", travel(200, 199), kTravel},
      {"max 500 dwell 200", with([](auto& p) {
         p.travel_max_ms = 500;
         p.dwell_ms = 200;
       }),
       ""},
      {"max 500 dwell 201", with([](auto& p) {
         p.travel_max_ms = 500;
         p.dwell_ms = 201;
       }),
       kSum},
      {"max 701", with([](auto& p) { p.travel_max_ms = 701; }), kSum},
      {"a dwell that would wrap the sum", with([](auto& p) {
         p.travel_max_ms = UINT64_MAX;
         p.dwell_ms = 2;
       }),
       kSum},
      {"dwell 301 with a short travel", with([](auto& p) {
         p.travel_max_ms = 100;
         p.dwell_ms = 301;
       }),
       kDwell},
      {"overshoot 0.15", with([](auto& p) { p.overshoot = 0.15; }), ""},
      {"overshoot 0.1500001", with([](auto& p) { p.overshoot = 0.1500001; }),
       "Cursor --overshoot must be between 0 and 0.15"},
      {"bow -0.0", with([](auto& p) { p.bow = -0.0; }), ""},
      {"bow 3", with([](auto& p) { p.bow = 3; }), ""},
      {"bow -0.1", with([](auto& p) { p.bow = -0.1; }), "Cursor --bow must be between 0 and 3"},
      {"bow infinite", with([](auto& p) { p.bow = INFINITY; }),
       "Cursor --bow must be between 0 and 3"},
      {"tremor NaN", with([](auto& p) { p.tremor = kNaN; }),
       "Cursor --tremor must be between 0 and 4"},
      {"the bow before the dwell", with([](auto& p) {
         p.bow = 4;
         p.dwell_ms = 900;
       }),
       "Cursor --bow must be between 0 and 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.profile), c.failure) << c.what;
  EXPECT_EQ(check_option_range("--size", 7, 2.5).error().message,
            "Cursor --size must be between 0 and 2.5");
  EXPECT_TRUE(check_option_range("--size", 2.5, 2.5));
}

TEST(CursorMotion, ProfileReaderAndWriter) {
  const auto read = [](std::string_view text) {
    return read_cursor_motion_profile(pelto::json::parse(text).value());
  };
  const auto write = [](const CursorMotionProfile& p) {
    return pelto::json::dump(cursor_motion_profile_json(p));
  };
  CursorMotionProfile bowed;
  bowed.bow = 2;
  EXPECT_EQ(write(bowed), R"({"bow":2.0})");
  EXPECT_EQ(write({}), "{}");
  EXPECT_EQ(read("{}").value(), CursorMotionProfile{});

  CursorMotionProfile all = travel(40, 300);
  all.bow = 0.5;
  all.overshoot = 0.1;
  all.tremor = 0;
  all.dwell_ms = 120;
  all.seed = UINT64_MAX;
  const std::string written = write(all);
  EXPECT_EQ(written,
            R"({"travel_min_ms":40,"travel_max_ms":300,"bow":0.5,"overshoot":0.1,"tremor":0.0,)"
            R"("dwell_ms":120,"seed":18446744073709551615})");
  EXPECT_EQ(read(written).value(), all);
  // A seed always differs from the default, even one that repeats no default.
  CursorMotionProfile zero_seed;
  zero_seed.seed = 0;
  EXPECT_EQ(write(zero_seed), R"({"seed":0})");
  EXPECT_EQ(read(R"({"seed":null,"bow":1})").value(), CursorMotionProfile{});

  EXPECT_EQ(read(R"({"bow":1,"speed":2})").error().message,
            "unknown field `speed`, expected one of `travel_min_ms`, `travel_max_ms`, `bow`, "
            "`overshoot`, `tremor`, `dwell_ms`, `seed`");
  EXPECT_EQ(read(R"({"dwell_ms":1.5})").error().message,
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(read(R"({"seed":-1})").error().message, "invalid value: integer `-1`, expected u64");
}

TEST(CursorMotion, PlansRepeatAndDependOnlyOnWhatTheyAreGiven) {
  CursorMotionProfile seeded;
  seeded.seed = 42;
  const Point from{100, 200};
  const Point to{700, 350};
  const auto path = [](const CursorMotionPlan& plan) {
    std::vector<Point> points;
    for (std::uint64_t t = 0; t <= plan.duration_ms; t += 7) {
      points.push_back(cursor_motion_point_at(plan, t));
    }
    return points;
  };

  const auto a = plan_cursor_motion(seeded, 9, from, to);
  const auto b = plan_cursor_motion(seeded, 9, from, to);
  EXPECT_EQ(a.duration_ms, b.duration_ms);
  EXPECT_EQ(a.bow_amplitude, b.bow_amplitude);
  EXPECT_EQ(path(a), path(b));
  int different = 0;
  for (std::uint64_t n = 10; n < 20; ++n) {
    different += path(plan_cursor_motion(seeded, n, from, to)) != path(a);
  }
  EXPECT_GE(different, 9);

  // Without a seed the sequence number takes no part; the start and destination do.
  const auto unseeded = plan_cursor_motion({}, 1, from, to);
  EXPECT_EQ(path(plan_cursor_motion({}, 77, from, to)), path(unseeded));
  EXPECT_EQ(unseeded.duration_factor, 1.0);

  // A profile that does not validate moves as the default one, its seed dropped.
  CursorMotionProfile broken = travel(10, 320);
  broken.seed = 42;
  const auto fallback = plan_cursor_motion(broken, 9, from, to);
  EXPECT_EQ(path(fallback), path(unseeded));
  EXPECT_EQ(fallback.dwell_ms, 0u);
  EXPECT_FALSE(fallback.click);
  EXPECT_TRUE(fallback.ripple);

  // The seeded jitter keeps the duration within the bounds and the bow within 0.7 to 1.3 of
  // its size, to either side.
  bool sides[2] = {false, false};
  for (std::uint64_t n = 0; n < 200; ++n) {
    seeded.seed = n * 7919;
    const auto plan = plan_cursor_motion(seeded, n, from, to);
    const double nominal = std::min(0.055 * std::hypot(600, 150), 38.0);
    EXPECT_LE(std::abs(plan.bow_amplitude), nominal * 1.3 + 1e-12);
    EXPECT_GE(std::abs(plan.bow_amplitude), nominal * 0.7 - 1e-12);
    EXPECT_GE(plan.duration_factor, 0.9);
    EXPECT_LE(plan.duration_factor, 1.1);
    EXPECT_GE(plan.duration_ms, 90u);
    EXPECT_LE(plan.duration_ms, 320u);
    sides[plan.bow_amplitude > 0] = true;
  }
  EXPECT_TRUE(sides[0] && sides[1]);
}

TEST(CursorMotion, ThePathEndsExactlyAndOvershootsOnTheLine) {
  CursorMotionProfile straight;
  straight.bow = 0;
  straight.tremor = 0;
  const Point from{-50, 10};
  const Point to{250, 410};
  const auto plan = plan_cursor_motion(straight, 3, from, to);
  ASSERT_GT(plan.duration_ms, 0u);
  EXPECT_EQ(cursor_motion_point_at(plan, 0), from);
  EXPECT_EQ(cursor_motion_point_at(plan, plan.duration_ms), to);
  EXPECT_EQ(cursor_motion_point_at(plan, plan.duration_ms + 5000), to);
  double furthest = 0;
  for (std::uint64_t t = 0; t <= plan.duration_ms; ++t) {
    const Point p = cursor_motion_point_at(plan, t);
    // On the line through start and destination: no sideways component.
    const double cross = (p.x - from.x) * (to.y - from.y) - (p.y - from.y) * (to.x - from.x);
    EXPECT_NEAR(cross, 0, 1e-7) << t;
    furthest = std::max(furthest, (p.x - from.x) / (to.x - from.x));
  }
  EXPECT_GT(furthest, 1.0 + 0.03);
  EXPECT_LT(furthest, 1.0 + 0.035);

  // A zero-length move has nowhere to bow and ends at once.
  const auto still = plan_cursor_motion({}, 0, to, to);
  EXPECT_EQ(still.duration_ms, 0u);
  EXPECT_EQ(cursor_motion_point_at(still, 0), to);

  // The bow of the strongest profile stays within 38 × bow × 1.3 over any distance.
  CursorMotionProfile strongest;
  strongest.bow = 3;
  for (double distance : {1.0, 100.0, 690.0, 691.0, 5000.0, 1e7}) {
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
      strongest.seed = seed;
      const auto bowed = plan_cursor_motion(strongest, seed, {0, 0}, {0, distance});
      EXPECT_LE(std::abs(bowed.bow_amplitude), 38 * 3 * 1.3) << distance;
    }
  }
}

TEST(CursorMotion, ClickProgressRunsAfterTheDwell) {
  CursorMotionProfile dwelling;
  dwelling.dwell_ms = 100;
  auto plan = plan_cursor_motion(dwelling, 0, {0, 0}, {100, 0});
  plan.click = true;
  const std::uint64_t end = plan.duration_ms + plan.dwell_ms;
  const struct {
    std::uint64_t t;
    double progress;
  } cases[] = {{0, 0},           {plan.duration_ms, 0}, {end, 0},
               {end + 150, 0.5}, {end + 300, 1},        {end + 5000, 1}};
  for (const auto& c : cases) {
    const auto sample = sample_cursor_motion(plan, c.t);
    EXPECT_EQ(sample.click_progress, c.progress) << c.t;
    const Point held = cursor_motion_point_at(plan, std::min(c.t, plan.duration_ms));
    EXPECT_EQ(sample.x, held.x);
    EXPECT_EQ(sample.y, held.y);
  }
  EXPECT_DOUBLE_EQ(sample_cursor_motion(plan, end + 30).click_progress, 0.1);
  plan.ripple = false;
  EXPECT_EQ(sample_cursor_motion(plan, end + 150).click_progress, 0);
  plan.ripple = true;
  plan.click = false;
  EXPECT_EQ(sample_cursor_motion(plan, end + 150).click_progress, 0);
}

// An implementation of the motion formulas of its own, in Python over numpy (floats) and
// Python's integers (the wrapping 64-bit arithmetic), with 1,000 random plans and the points
// it expects of each.
constexpr const char* kReference = R"PY(
import json, random
import numpy as np

MASK = (1 << 64) - 1
G = 0x9E3779B97F4A7C15
M = 0xFF51AFD7ED558CCD

def mix(v):
    x = v ^ (v >> 33)
    return (x * M) & MASK

def unit(w):
    return np.float64((w >> 11) ^ (w >> 44)) * np.float64(2.0) ** -53

def noise(state, index):
    return unit(mix(state ^ ((index * G) & MASK)))

def finish(v):
    w = mix(v)
    return w ^ (w >> 33)

def bits(d):
    return int(np.array([d], dtype=np.float64).view(np.uint64)[0])

def rotl17(v):
    return ((v << 17) | (v >> 47)) & MASK

def in_range(v, bound):
    return np.isfinite(v) and 0 <= v <= bound

def valid(p):
    return (30 <= p["travel_min_ms"] <= p["travel_max_ms"] and in_range(p["bow"], 3)
            and in_range(p["overshoot"], 0.15) and in_range(p["tremor"], 4)
            and p["dwell_ms"] <= 300 and p["travel_max_ms"] + p["dwell_ms"] <= 700)

DEFAULT = {"travel_min_ms": 90, "travel_max_ms": 320, "bow": 1.0, "overshoot": 0.035,
           "tremor": 1.1, "dwell_ms": 0, "seed": None}

def plan(p, n, s, d):
    if not valid(p):
        p = DEFAULT
    sx, sy = np.float64(s[0]), np.float64(s[1])
    dx, dy = np.float64(d[0]), np.float64(d[1])
    L = np.hypot(dx - sx, dy - sy)
    if p["seed"] is not None:
        state = finish(p["seed"] ^ ((n * G) & MASK))
        u0, u1, u2 = (noise(state, 0x5EED0001), noise(state, 0x5EED0002),
                      noise(state, 0x5EED0003))
        bow_factor = 0.7 + 0.6 * u1
        if u0 < 0.5:
            bow_factor = -bow_factor
        duration_factor = 0.9 + 0.2 * u2
    else:
        state = bits(dx) ^ rotl17(bits(sx) ^ bits(dy))
        bow_factor, duration_factor = np.float64(1), np.float64(1)
    lo, hi = np.float64(p["travel_min_ms"]), np.float64(p["travel_max_ms"])
    if L < 1.5:
        duration = 0
    else:
        raw = 40 + 70 * np.log2(1 + L / 40)
        raw = min(max(raw, np.float64(90)), np.float64(320))
        if (p["travel_min_ms"], p["travel_max_ms"]) != (90, 320):
            raw = (raw - 90) / 230 * (hi - lo) + lo
        v = min(max(duration_factor * raw, lo), hi)
        duration = int(np.trunc(v))
    return {"start": (sx, sy), "dest": (dx, dy), "duration": duration, "state": state,
            "bow": min(np.float64(0.055) * L, np.float64(38)) * p["bow"] * bow_factor,
            "overshoot": 1 + np.float64(p["overshoot"]), "tremor": np.float64(p["tremor"])}

def smootherstep(z):
    return z ** 3 * (z * (6 * z - 15) + 10)

def point(q, t):
    if t >= q["duration"]:
        return q["dest"]
    u = np.float64(t) / np.float64(q["duration"])
    (sx, sy), (dx, dy) = q["start"], q["dest"]
    vx, vy = dx - sx, dy - sy
    length = np.hypot(vx, vy)
    nx, ny = (-vy / length, vx / length) if length > 2.0 ** -52 else (0.0, 0.0)
    a = min(u / 0.74, np.float64(1))
    b = min(max((u - 0.62) / 0.38, np.float64(0)), np.float64(1))
    progress = smootherstep(a) * q["overshoot"] + smootherstep(b) * (1 - q["overshoot"])
    bow = q["bow"] * np.sin(np.pi * np.power(u, 0.8))
    k = int(np.floor(7 * u))
    f = 7 * u - np.floor(7 * u)
    n0, n1 = noise(q["state"], k), noise(q["state"], k + 1)
    tremor = q["tremor"] * (2 * (n0 + f * f * (3 - 2 * f) * (n1 - n0)) - 1) * np.sin(np.pi * u)
    lateral = bow + tremor
    return (sx + vx * progress + nx * lateral, sy + vy * progress + ny * lateral)

rng = random.Random(20270101)
out = []
for i in range(1000):
    p = dict(DEFAULT)
    if i % 4 != 0:
        p["dwell_ms"] = rng.randrange(0, 301)
        p["travel_min_ms"] = rng.randrange(30, 300)
        p["travel_max_ms"] = rng.randrange(p["travel_min_ms"], 701 - p["dwell_ms"])
        p["bow"], p["overshoot"], p["tremor"] = (rng.uniform(0, 3), rng.uniform(0, 0.15),
                                                  rng.uniform(0, 4))
    if i % 50 == 7:
        p["travel_min_ms"] = 10
    if i % 2:
        p["seed"] = rng.getrandbits(64)
    n = rng.getrandbits(64)
    s = (rng.uniform(-3000, 3000), rng.uniform(-3000, 3000))
    reach = rng.choice([1.2, 40, 400, 5000])
    d = (s[0] + rng.uniform(-reach, reach), s[1] + rng.uniform(-reach, reach))
    q = plan(p, n, s, d)
    times = sorted({0, max(q["duration"] - 1, 0), q["duration"], q["duration"] + 3}
                   | {rng.randrange(0, q["duration"] + 1) for _ in range(6)})
    profile = {k: v for k, v in p.items() if v is not None}
    out.append({"profile": profile, "sequence": n, "start": s, "destination": d,
                "duration": q["duration"], "state": q["state"], "bow": float(q["bow"]),
                "points": [[t, float(x), float(y)] for t in times for x, y in [point(q, t)]]})
print(json.dumps(out))
)PY";

TEST(CursorMotion, AgreesWithAnIndependentImplementation) {
  PELTO_REQUIRE_PEER(::access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
  pelto::test::TempDir dir;
  const auto script = dir.write("motion.py", kReference);
  const auto run = pelto::test::run_command("/usr/bin/python3 '" + script.string() + "' 2>&1");
  PELTO_REQUIRE_PEER(run.out.find("No module named 'numpy'") == std::string::npos, "python3-numpy");
  ASSERT_EQ(run.status, 0) << run.out;
  const auto cases = nlohmann::json::parse(run.out);
  ASSERT_EQ(cases.size(), 1000u);

  int mismatches = 0;
  std::size_t seeded = 0;
  for (const auto& c : cases) {
    const auto profile = read_cursor_motion_profile(pelto::json::from_nlohmann(c.at("profile")));
    ASSERT_TRUE(profile) << profile.error().message;
    seeded += profile->seed.has_value();
    const Point start{c.at("start")[0].get<double>(), c.at("start")[1].get<double>()};
    const Point destination{c.at("destination")[0].get<double>(),
                            c.at("destination")[1].get<double>()};
    const auto plan =
        plan_cursor_motion(*profile, c.at("sequence").get<std::uint64_t>(), start, destination);
    const bool same_plan = plan.duration_ms == c.at("duration").get<std::uint64_t>() &&
                           plan.noise_state == c.at("state").get<std::uint64_t>() &&
                           std::abs(plan.bow_amplitude - c.at("bow").get<double>()) <= 1e-9;
    bool same_points = true;
    for (const auto& point : c.at("points")) {
      const Point at = cursor_motion_point_at(plan, point[0].get<std::uint64_t>());
      same_points = same_points && std::abs(at.x - point[1].get<double>()) <= 1e-9 &&
                    std::abs(at.y - point[2].get<double>()) <= 1e-9;
    }
    if ((!same_plan || !same_points) && ++mismatches <= 20) {
      ADD_FAILURE() << "plan differs: " << c.dump() << "\nours: " << plan.duration_ms << " ms, "
                    << plan.noise_state << ", bow " << plan.bow_amplitude;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(seeded, 500u);
}

}  // namespace
}  // namespace tendril
