#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "formula/eval.hpp"
#include "formula/functions.hpp"
#include "formula/workbook.hpp"

namespace formula {
namespace {

// The calling thread's own CPU time: other load on the machine does not lengthen it.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Arguments at the edges: huge and tiny numbers, the last date, an empty text, a text of the
// longest length and a wildcard pattern (cells A1 and A2), a whole empty column, an array.
constexpr const char* kPool[] = {"0",     "1",      "2",      "0.5",      "-1",   "0.999",
                                 "1E-9",  "1E-300", "1E+5",   "1E+7",     "1E+9", "1E+10",
                                 "1E+11", "-1E+10", "1E+300", "2958465",  "TRUE", "\"\"",
                                 "$A$1",  "$A$2",   "B:B",    "{1,2;3,4}"};

// Calls that once ran for seconds, minutes or without end, or read past their arguments.
constexpr const char* kOnceRunaway[] = {
    "PERMUT(1E+11,1E+10)",
    "CUMIPMT(1E-9,1E+9,1,1,1E+9,0)",
    "CUMPRINC(1E-9,1E+9,1,1,1E+9,0)",
    "HYPGEOM.DIST(1E+300,1E+300,1E+300,1E+300,TRUE)",
    "BINOM.DIST(5E+6,1E+7,0.5,TRUE)",
    "BINOM.INV(1E+7,0.5,0.9)",
    "DB(1,1E-304,7E+5,7E+5)",
    "WORKDAY(1,2958000)",
    "SEARCH(\"a*b\",$A$1)",
    "SEARCH($A$1,$A$1&\"b\")",
    "FIND($A$1&\"b\",$A$1&$A$1)",
    "CHOOSECOLS({1,2;3,4},1E+300)",
    "DCOUNT({1,2;3,4},{1,2;3,4})",
    "DAVERAGE(1,1,B:B)",
    "REPT(\"\",9E+15)",
    "TEXTSPLIT($A$1&\"b\",{\"a\",\"zz\"})",
};

// Those of them whose loops the budget of 1,000 steps stops: each of their steps is counted.
constexpr const char* kCounted[] = {
    "CUMIPMT(1E-9,1E+9,1,1,1E+9,0)",  "CUMPRINC(1E-9,1E+9,1,1,1E+9,0)",
    "BINOM.DIST(5E+6,1E+7,0.5,TRUE)", "BINOM.INV(1E+7,0.5,0.9)",
    "DB(1,1E-304,7E+5,7E+5)",         "WORKDAY(1,2958000)",
};

class FunctionBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    sheet_ = wb_.add_sheet("S");
    wb_.set_value(sheet_, 0, 0, std::string(32767, 'a'));
    wb_.set_value(sheet_, 1, 0, std::string("a*a*a*a*a*a*a*a*b"));
  }

  struct Run {
    double seconds = 0;
    EvaluationStop stop = EvaluationStop::None;
  };
  // One call evaluated at a cell within `limits`, as a recalculation evaluates a formula.
  Run run(const Formula& f, const EvaluationLimits& limits) {
    wb_.state().budget = EvaluationBudget(limits);
    CallContext ctx(wb_.state(), sheet_, 99, 9, FormulaMode::Dynamic, 0);
    const double start = thread_seconds();
    (void)evaluate(f, ctx);
    return {thread_seconds() - start, wb_.state().budget.stop()};
  }

  // Every function with each pool value in all its arguments, and mixes of them.
  std::vector<std::string> calls() {
    std::vector<std::string> out(std::begin(kOnceRunaway), std::end(kOnceRunaway));
    std::mt19937 rng(20270101);
    const auto call = [](std::string_view name, const std::vector<int>& args) {
      std::string text = std::string(name) + "(";
      for (std::size_t i = 0; i < args.size(); ++i)
        text += (i ? "," : "") + std::string(kPool[args[i]]);
      return text + ")";
    };
    for (std::size_t id = 0; id < function_count(); ++id) {
      const auto& info = function_info(int(id));
      const int most =
          info.max_args < 0 ? info.min_args + 3 : std::min(info.max_args, info.min_args + 3);
      for (int n = info.min_args; n <= most; ++n) {
        for (int v = 0; v < int(std::size(kPool)); ++v)
          out.push_back(call(info.name, std::vector<int>(n, v)));
        for (int mix = 0; n > 0 && mix < 48; ++mix) {
          std::vector<int> args(n);
          for (auto& a : args) a = int(rng() % std::size(kPool));
          out.push_back(call(info.name, args));
        }
        if (n == 0) break;
      }
    }
    return out;
  }

  Workbook wb_;
  int sheet_ = 0;
};

// A budget of 1,000 steps is microseconds of work; a call that takes a tenth of a second of its
// thread's time does work it does not count. With no budget but a cancel raised, the same bound
// holds: every counted loop reads the flag as it spends.
constexpr double kMostSeconds = 0.1;

TEST_F(FunctionBudget, EveryFunctionStopsWithinASmallBudgetAndAtACancel) {
  EvaluationLimits small;
  small.work = 1000;
  std::atomic<bool> raised{true};
  EvaluationLimits cancelled;
  cancelled.work = std::numeric_limits<std::uint64_t>::max();
  cancelled.cancel = &raised;
  const ParseContext at{&wb_.sheet_names(), sheet_, 99, 9};
  std::size_t ran = 0;
  for (const auto& text : calls()) {
    auto parsed = parse_formula(text, at);
    if (!parsed) continue;  // a count of arguments the function does not take
    ++ran;
    const Run budgeted = run(*parsed, small);
    EXPECT_LT(budgeted.seconds, kMostSeconds) << text << " within a budget of 1,000 steps";
    EXPECT_NE(budgeted.stop, EvaluationStop::Cancelled) << text;
    const Run stopped = run(*parsed, cancelled);
    EXPECT_LT(stopped.seconds, kMostSeconds) << text << " once cancelled";
    EXPECT_TRUE(stopped.stop == EvaluationStop::None || stopped.stop == EvaluationStop::Cancelled)
        << text;
  }
  EXPECT_GT(ran, function_count() * 20);

  for (const char* text : kCounted) {
    auto parsed = parse_formula(text, at);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(run(*parsed, small).stop, EvaluationStop::Work) << text;
    EXPECT_EQ(run(*parsed, cancelled).stop, EvaluationStop::Cancelled) << text;
  }
}

}  // namespace
}  // namespace formula
