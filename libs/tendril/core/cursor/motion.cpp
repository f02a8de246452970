#include "tendril/core/cursor/motion.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string>

namespace tendril {
namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kMix = 0xFF51AFD7ED558CCDULL;
constexpr std::uint64_t kMinTravelMs = 30;
constexpr std::uint64_t kMaxDwellMs = 300;
constexpr std::uint64_t kMaxTravelPlusDwellMs = 700;
constexpr double kClickMs = 300.0;

AdapterResult<void> invalid(std::string_view message) {
  return std::unexpected(adapter_error(ErrorCode::InvalidArgs, message));
}

std::uint64_t mix(std::uint64_t v) { return (v ^ (v >> 33)) * kMix; }

// In 0 (inclusive) to 1 (exclusive).
double unit(std::uint64_t w) { return static_cast<double>((w >> 11) ^ (w >> 44)) * 0x1p-53; }

double motion_noise(std::uint64_t state, std::uint64_t index) {
  return unit(mix(state ^ (index * kGolden)));
}

std::uint64_t finish(std::uint64_t v) {
  const std::uint64_t w = mix(v);
  return w ^ (w >> 33);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

// The unscaled travel time of a move of `distance` points, in 90 to 320 ms.
double base_travel_ms(double distance) {
  double raw = 40.0 + 70.0 * std::log2(1.0 + distance / 40.0);
  // Written so that a distance that is not a number moves in the shortest time.
  if (!(raw >= 90.0)) raw = 90.0;
  if (raw > 320.0) raw = 320.0;
  return raw;
}

double smootherstep(double z) { return z * z * z * (z * (6.0 * z - 15.0) + 10.0); }

}  // namespace

AdapterResult<void> check_option_range(std::string_view option, double value, double bound) {
  if (std::isfinite(value) && value >= 0.0 && value <= bound) return {};
  std::array<char, 32> text{};
  const auto written = std::to_chars(text.data(), text.data() + text.size(), bound);
  return invalid("Cursor " + std::string(option) + " must be between 0 and " +
                 std::string(text.data(), written.ptr));
}

AdapterResult<void> validate_cursor_motion_profile(const CursorMotionProfile& p) {
  if (p.travel_min_ms < kMinTravelMs || p.travel_min_ms > p.travel_max_ms) {
    return invalid("Cursor --travel-ms needs 30 <= MIN <= MAX");
  }
  if (auto ok = check_option_range("--bow", p.bow, 3); !ok) return ok;
  if (auto ok = check_option_range("--overshoot", p.overshoot, 0.15); !ok) return ok;
  if (auto ok = check_option_range("--tremor", p.tremor, 4); !ok) return ok;
  if (p.dwell_ms > kMaxDwellMs) return invalid("Cursor --dwell-ms must be between 0 and 300");
  if (saturating_add(p.travel_max_ms, p.dwell_ms) > kMaxTravelPlusDwellMs) {
    return invalid("Cursor travel max plus dwell must not exceed 700 ms");
  }
  return {};
}

pelto::json::Result<CursorMotionProfile> read_cursor_motion_profile(const pelto::json::Value& v) {
  using pelto::json::field;
  using P = CursorMotionProfile;
  static const std::array<pelto::json::Field<P>, 7> kFields = {
      field("travel_min_ms", &P::travel_min_ms).defaulted(),
      field("travel_max_ms", &P::travel_max_ms).defaulted(),
      field("bow", &P::bow).defaulted(),
      field("overshoot", &P::overshoot).defaulted(),
      field("tremor", &P::tremor).defaulted(),
      field("dwell_ms", &P::dwell_ms).defaulted(),
      field("seed", &P::seed).defaulted(),
  };
  return pelto::json::read_strict_record(v, "struct CursorMotionProfile", kFields);
}

nlohmann::ordered_json cursor_motion_profile_json(const CursorMotionProfile& p) {
  const CursorMotionProfile d;
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (p.travel_min_ms != d.travel_min_ms) o["travel_min_ms"] = p.travel_min_ms;
  if (p.travel_max_ms != d.travel_max_ms) o["travel_max_ms"] = p.travel_max_ms;
  if (p.bow != d.bow) o["bow"] = p.bow;
  if (p.overshoot != d.overshoot) o["overshoot"] = p.overshoot;
  if (p.tremor != d.tremor) o["tremor"] = p.tremor;
  if (p.dwell_ms != d.dwell_ms) o["dwell_ms"] = p.dwell_ms;
  if (p.seed) o["seed"] = *p.seed;
  return o;
}

CursorMotionPlan plan_cursor_motion(const CursorMotionProfile& profile, std::uint64_t sequence,
                                    Point start, Point destination) {
  const bool valid = validate_cursor_motion_profile(profile).has_value();
  const CursorMotionProfile p = valid ? profile : CursorMotionProfile{};
  const double distance = std::hypot(destination.x - start.x, destination.y - start.y);

  CursorMotionPlan plan;
  plan.start = start;
  plan.destination = destination;
  double bow_factor = 1.0;
  if (p.seed) {
    plan.noise_state = finish(*p.seed ^ (sequence * kGolden));
    const double side = motion_noise(plan.noise_state, 0x5EED0001);
    bow_factor = 0.7 + 0.6 * motion_noise(plan.noise_state, 0x5EED0002);
    if (side < 0.5) bow_factor = -bow_factor;
    plan.duration_factor = 0.9 + 0.2 * motion_noise(plan.noise_state, 0x5EED0003);
  } else {
    // Without a seed the path is a function of where it runs; the start's y takes no part.
    plan.noise_state = std::bit_cast<std::uint64_t>(destination.x) ^
                       std::rotl(std::bit_cast<std::uint64_t>(start.x) ^
                                     std::bit_cast<std::uint64_t>(destination.y),
                                 17);
  }

  if (!(distance < 1.5)) {
    const auto min = static_cast<double>(p.travel_min_ms);
    const auto max = static_cast<double>(p.travel_max_ms);
    double raw = base_travel_ms(distance);
    if (p.travel_min_ms != 90 || p.travel_max_ms != 320) {
      raw = (raw - 90.0) / 230.0 * (max - min) + min;
    }
    const double v = std::min(std::max(plan.duration_factor * raw, min), max);
    plan.duration_ms = static_cast<std::uint64_t>(v);
  }

  plan.bow_amplitude = std::min(0.055 * distance, 38.0) * p.bow * bow_factor;
  plan.overshoot_factor = 1.0 + p.overshoot;
  plan.tremor = p.tremor;
  plan.dwell_ms = p.dwell_ms;
  return plan;
}

Point cursor_motion_point_at(const CursorMotionPlan& plan, std::uint64_t elapsed_ms) {
  if (elapsed_ms >= plan.duration_ms) return plan.destination;
  const double u = static_cast<double>(elapsed_ms) / static_cast<double>(plan.duration_ms);
  const double vx = plan.destination.x - plan.start.x;
  const double vy = plan.destination.y - plan.start.y;
  const double len = std::hypot(vx, vy);
  double nx = 0;
  double ny = 0;
  if (len > 0x1p-52) {
    nx = -vy / len;
    ny = vx / len;
  }

  const double a = std::min(u / 0.74, 1.0);
  const double b = std::clamp((u - 0.62) / 0.38, 0.0, 1.0);
  const double progress =
      smootherstep(a) * plan.overshoot_factor + smootherstep(b) * (1.0 - plan.overshoot_factor);

  const double bow_offset = plan.bow_amplitude * std::sin(std::numbers::pi * std::pow(u, 0.8));

  const double cells = std::floor(7.0 * u);
  const auto k = static_cast<std::uint64_t>(cells);
  const double f = 7.0 * u - cells;
  const double lo = motion_noise(plan.noise_state, k);
  const double hi = motion_noise(plan.noise_state, k + 1);
  const double noise = lo + f * f * (3.0 - 2.0 * f) * (hi - lo);
  const double tremor_offset = plan.tremor * (2.0 * noise - 1.0) * std::sin(std::numbers::pi * u);

  const double lateral = bow_offset + tremor_offset;
  return Point{plan.start.x + vx * progress + nx * lateral,
               plan.start.y + vy * progress + ny * lateral};
}

CursorMotionSample sample_cursor_motion(const CursorMotionPlan& plan, std::uint64_t elapsed_ms) {
  const Point at = cursor_motion_point_at(plan, std::min(elapsed_ms, plan.duration_ms));
  CursorMotionSample sample{at.x, at.y, 0.0};
  const std::uint64_t click_start = saturating_add(plan.duration_ms, plan.dwell_ms);
  if (elapsed_ms > click_start && plan.click && plan.ripple) {
    sample.click_progress = std::min(1.0, static_cast<double>(elapsed_ms - click_start) / kClickMs);
  }
  return sample;
}

}  // namespace tendril
