#pragma once
// What one recalculation may spend, counted as the evaluation goes: work (formulas evaluated, array
// elements built, steps of the loops that grow with their arguments), the bytes of the arrays one
// formula builds while it is evaluated, and the bytes of the results written into cells. A cancel
// flag is read at the same points. Past a limit every later check fails too, so the evaluation
// winds down and the recalculation reports why it stopped.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace formula {

struct EvaluationLimits {
  // Work units of one recalculation: a formula evaluated, an array element built or an
  // iteration of a function whose loop grows with its arguments counts one each.
  std::uint64_t work = 2'000'000'000;
  // Bytes of the arrays one formula's evaluation builds: each element's slot and each text
  // made for an element. Texts copied from elsewhere are shared, not counted again.
  std::uint64_t formula_array_bytes = std::uint64_t(64) << 20;
  // Bytes of the results one recalculation writes into cells: texts and the cells a result
  // spills into.
  std::uint64_t result_bytes = std::uint64_t(512) << 20;
  // Set by another thread to stop the recalculation at its next check.
  const std::atomic<bool>* cancel = nullptr;
};

// The units of one step of a loop, by what the step computes, so that a unit stays about a
// nanosecond of work whichever function spends it and the work budget bounds the time alike: a
// step that turns a serial number into a calendar date,
inline constexpr std::uint64_t kDateStepUnits = 16;
// and one that computes exponentials, logarithms, powers or the gamma function. A step of plain
// arithmetic on a few numbers is one unit.
inline constexpr std::uint64_t kMathStepUnits = 64;

// A count of steps computed as a double, as a number of work units: past the largest count it is
// the largest, never a wrapped small one.
inline std::uint64_t work_units(double steps) {
  if (!(steps > 0)) return 0;
  if (steps >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(steps);
}

enum class EvaluationStop : std::uint8_t { None, Work, ArrayBytes, ResultBytes, Cancelled };

class EvaluationBudget {
 public:
  EvaluationBudget() = default;
  explicit EvaluationBudget(const EvaluationLimits& limits) : limits_(limits) {}

  // Each is false once the evaluation has to stop: past this limit now, past another one
  // earlier, or cancelled.
  bool spend(std::uint64_t units) {
    if (stop_ != EvaluationStop::None) return false;
    const std::uint64_t before = work_;
    work_ = units > limits_.work - std::min(work_, limits_.work) ? limits_.work + 1 : work_ + units;
    if (work_ > limits_.work) return halt(EvaluationStop::Work);
    // The flag is read every 16,384 units, so a loop of cheap steps still sees it soon.
    if (limits_.cancel && ((before ^ work_) >> 14) != 0 &&
        limits_.cancel->load(std::memory_order_acquire))
      return halt(EvaluationStop::Cancelled);
    return true;
  }
  bool hold_array_bytes(std::uint64_t bytes) {
    return add(array_bytes_, bytes, limits_.formula_array_bytes, EvaluationStop::ArrayBytes);
  }
  bool hold_result_bytes(std::uint64_t bytes) {
    return add(result_bytes_, bytes, limits_.result_bytes, EvaluationStop::ResultBytes);
  }
  // A formula's arrays are gone when its evaluation ends; the next one starts from nothing.
  void start_formula() {
    array_bytes_ = 0;
    if (limits_.cancel && limits_.cancel->load(std::memory_order_acquire))
      halt(EvaluationStop::Cancelled);
  }

  EvaluationStop stop() const { return stop_; }
  bool stopped() const { return stop_ != EvaluationStop::None; }
  const EvaluationLimits& limits() const { return limits_; }
  std::uint64_t work() const { return work_; }

 private:
  bool halt(EvaluationStop why) {
    if (stop_ == EvaluationStop::None) stop_ = why;
    return false;
  }
  bool add(std::uint64_t& counter, std::uint64_t bytes, std::uint64_t limit, EvaluationStop why) {
    if (stop_ != EvaluationStop::None) return false;
    if (bytes > limit - std::min(counter, limit)) return halt(why);
    counter += bytes;
    return true;
  }

  EvaluationLimits limits_;
  EvaluationStop stop_ = EvaluationStop::None;
  std::uint64_t work_ = 0;
  std::uint64_t array_bytes_ = 0;
  std::uint64_t result_bytes_ = 0;
};

}  // namespace formula
