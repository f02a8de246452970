#include <gtest/gtest.h>

#include <map>
#include <random>

#include "formula/a1.hpp"
#include "formula/workbook.hpp"

namespace formula {
namespace {

// Cell contents kept beside the workbook, to build a fresh copy that recalculates in full.
struct Contents {
  std::map<std::pair<int, int>, std::variant<double, std::string>> cells;  // string: formula

  void apply(Workbook& wb, int r, int c) const {
    auto it = cells.find({r, c});
    if (it == cells.end()) {
      wb.set_value(0, r, c, Value());
    } else if (auto* n = std::get_if<double>(&it->second)) {
      wb.set_value(0, r, c, *n);
    } else {
      ASSERT_TRUE(wb.set_formula(0, r, c, std::get<std::string>(it->second)));
    }
  }
  Workbook fresh() const {
    Workbook wb;
    wb.add_sheet("S");
    for (const auto& [pos, _] : cells) apply(wb, pos.first, pos.second);
    wb.recalculate();
    return wb;
  }
};

constexpr int kRows = 30, kCols = 6;

std::string random_formula(std::mt19937& rng, int row, int col) {
  auto cell = [&]() {
    int r = std::uniform_int_distribution<int>(0, kRows - 1)(rng);
    int c = std::uniform_int_distribution<int>(0, col == 0 ? 0 : col - 1)(rng);
    if (c == col && r == row) r = (r + 1) % kRows;
    return a1::cell_name(r, c);
  };
  auto range = [&]() {
    int r = std::uniform_int_distribution<int>(0, kRows - 5)(rng);
    int c = std::uniform_int_distribution<int>(0, col - 1)(rng);
    return a1::cell_name(r, c) + ":" + a1::cell_name(r + 4, c);
  };
  switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
    case 0:
      return cell() + "+" + cell();
    case 1:
      return "SUM(" + range() + ")";
    case 2:
      return "IF(" + cell() + ">50," + cell() + ",-" + cell() + ")";
    case 3:
      return "ROUND(" + cell() + "/7,2)";
    case 4:
      return "COUNTIF(" + range() + ",\">20\")";
    default:
      return "IFERROR(VLOOKUP(" + cell() + ",A1:B30,2,FALSE),0)";
  }
}

void expect_same(Workbook& a, Workbook& b, const std::string& where) {
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c)
      ASSERT_EQ(a.value(0, r, c), b.value(0, r, c))
          << where << " at " << a1::cell_name(r, c) << ": " << display_text(a.value(0, r, c))
          << " vs " << display_text(b.value(0, r, c));
}

TEST(Recalc, IncrementalEqualsFullAfterEverySeededEdit) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    Contents contents;
    Workbook wb;
    wb.add_sheet("S");
    for (int r = 0; r < kRows; ++r) {
      contents.cells[{r, 0}] = double(std::uniform_int_distribution<int>(0, 100)(rng));
      for (int c = 1; c < kCols; ++c)
        if (rng() % 4 != 0) contents.cells[{r, c}] = random_formula(rng, r, c);
    }
    for (const auto& [pos, _] : contents.cells) contents.apply(wb, pos.first, pos.second);
    wb.recalculate();
    std::size_t formulas = 0;
    for (const auto& [pos, v] : contents.cells) formulas += v.index() == 1;
    for (int step = 0; step < 60; ++step) {
      int r = std::uniform_int_distribution<int>(0, kRows - 1)(rng);
      int c = std::uniform_int_distribution<int>(0, kCols - 1)(rng);
      switch (rng() % 3) {
        case 0:
          contents.cells[{r, c}] = double(std::uniform_int_distribution<int>(0, 100)(rng));
          break;
        case 1:
          if (c > 0) contents.cells[{r, c}] = random_formula(rng, r, c);
          break;
        default:
          contents.cells.erase({r, c});
      }
      contents.apply(wb, r, c);
      wb.recalculate_dirty();
      EXPECT_LE(wb.evaluated_count(), formulas + 1);
      auto full = contents.fresh();
      expect_same(wb, full, "seed " + std::to_string(seed) + " step " + std::to_string(step));
      formulas = 0;
      for (const auto& [pos, v] : contents.cells) formulas += v.index() == 1;
    }
  }
}

TEST(Recalc, OnlyTheDirtyClosureIsRecomputed) {
  Workbook wb;
  wb.add_sheet("S");
  wb.set_value(0, 0, 0, 1.0);
  for (int r = 1; r < 100; ++r)
    ASSERT_TRUE(wb.set_formula(0, r, 0, a1::cell_name(r - 1, 0) + "+1"));
  for (int r = 0; r < 50; ++r) ASSERT_TRUE(wb.set_formula(0, r, 1, "10*" + a1::cell_name(r, 2)));
  ASSERT_TRUE(wb.set_formula(0, 0, 3, "SUM(B1:B50)"));
  wb.recalculate();
  EXPECT_EQ(wb.evaluated_count(), 150u);
  EXPECT_EQ(wb.value(0, 99, 0), Value(100.0));

  wb.set_value(0, 60, 0, 0.0);  // cuts the chain: rows 62..100 follow
  wb.recalculate_dirty();
  EXPECT_EQ(wb.evaluated_count(), 39u);
  EXPECT_EQ(wb.value(0, 99, 0), Value(39.0));

  wb.set_value(0, 7, 2, 2.0);
  wb.recalculate_dirty();
  EXPECT_EQ(wb.evaluated_count(), 2u);
  EXPECT_EQ(wb.value(0, 0, 3), Value(20.0));

  wb.set_value(0, 500, 5, 1.0);  // read by nothing
  wb.recalculate_dirty();
  EXPECT_EQ(wb.evaluated_count(), 0u);
}

TEST(Recalc, VolatileCellsRecomputeEveryTime) {
  Workbook wb;
  wb.add_sheet("S");
  ASSERT_TRUE(wb.set_formula(0, 0, 0, "RAND()"));
  ASSERT_TRUE(wb.set_formula(0, 0, 1, "A1*0+1"));
  ASSERT_TRUE(wb.set_formula(0, 0, 2, "INDIRECT(\"D1\")*2"));
  wb.recalculate();
  Value first = wb.value(0, 0, 0);
  wb.set_value(0, 0, 3, 21.0);
  wb.recalculate_dirty();
  EXPECT_NE(wb.value(0, 0, 0), first);
  EXPECT_EQ(wb.value(0, 0, 2), Value(42.0));
  EXPECT_EQ(wb.evaluated_count(), 3u);
}

TEST(Recalc, BreakingACycleRestoresValues) {
  Workbook wb;
  wb.add_sheet("S");
  ASSERT_TRUE(wb.set_formula(0, 0, 0, "B1+1"));
  ASSERT_TRUE(wb.set_formula(0, 0, 1, "A1+1"));
  ASSERT_TRUE(wb.set_formula(0, 0, 2, "A1*2"));
  ASSERT_TRUE(wb.set_formula(0, 1, 0, "SUM(A1:A3)"));
  ASSERT_TRUE(wb.set_formula(0, 1, 1, "INDIRECT(\"B2\")"));
  wb.recalculate();
  EXPECT_EQ(wb.value(0, 0, 0), Value(ErrorCode::Value));
  EXPECT_EQ(wb.value(0, 0, 1), Value(ErrorCode::Value));
  EXPECT_EQ(wb.value(0, 0, 2), Value(ErrorCode::Value));
  EXPECT_EQ(wb.value(0, 1, 0), Value(ErrorCode::Value));
  EXPECT_EQ(wb.value(0, 1, 1), Value(ErrorCode::Value));
  wb.set_value(0, 0, 1, 5.0);
  wb.recalculate_dirty();
  EXPECT_EQ(wb.value(0, 0, 0), Value(6.0));
  EXPECT_EQ(wb.value(0, 0, 2), Value(12.0));
}

TEST(Recalc, BlockedSpillShowsSpillUntilCleared) {
  Workbook wb;
  wb.add_sheet("S");
  for (int r = 0; r < 3; ++r) wb.set_value(0, r, 0, double(r + 1));
  ASSERT_TRUE(wb.set_formula(0, 0, 1, "A1:A3*10"));
  ASSERT_TRUE(wb.set_formula(0, 0, 2, "SUM(B2:B3)"));
  wb.set_value(0, 2, 1, std::string("in the way"));
  wb.recalculate();
  EXPECT_EQ(wb.value(0, 0, 1), Value(ErrorCode::Spill));
  EXPECT_EQ(wb.value(0, 1, 1), Value());
  EXPECT_EQ(wb.value(0, 0, 2), Value(0.0));

  wb.set_value(0, 2, 1, Value());
  wb.recalculate_dirty();
  EXPECT_EQ(wb.value(0, 0, 1), Value(10.0));
  EXPECT_EQ(wb.value(0, 2, 1), Value(30.0));
  EXPECT_EQ(wb.value(0, 0, 2), Value(50.0));

  // A spill that grows reaches readers of the new cells; one that shrinks empties them.
  ASSERT_TRUE(wb.set_formula(0, 5, 2, "B4+1"));
  wb.set_value(0, 3, 0, 4.0);
  ASSERT_TRUE(wb.set_formula(0, 0, 1, "A1:A4*10"));
  wb.recalculate_dirty();
  EXPECT_EQ(wb.value(0, 5, 2), Value(41.0));
  ASSERT_TRUE(wb.set_formula(0, 0, 1, "A1:A2*10"));
  wb.recalculate_dirty();
  EXPECT_EQ(wb.value(0, 2, 1), Value());
  EXPECT_EQ(wb.value(0, 5, 2), Value(1.0));
  EXPECT_EQ(wb.value(0, 0, 2), Value(20.0));
}

TEST(Recalc, DeepChainsAndNestingNeedNoStack) {
  Workbook wb;
  wb.add_sheet("S");
  constexpr int kDepth = 100000;
  wb.set_value(0, 0, 0, 1.0);
  // Written from the bottom up, so evaluation meets the deepest dependency first.
  for (int r = kDepth - 1; r >= 1; --r)
    ASSERT_TRUE(wb.set_formula(0, r, 0, a1::cell_name(r - 1, 0) + "+1"));
  wb.recalculate();
  EXPECT_EQ(wb.value(0, kDepth - 1, 0), Value(double(kDepth)));
  wb.set_value(0, 0, 0, 2.0);
  wb.recalculate_dirty();
  EXPECT_EQ(wb.value(0, kDepth - 1, 0), Value(double(kDepth + 1)));
  EXPECT_EQ(wb.evaluated_count(), std::size_t(kDepth - 1));

  std::string nested;
  for (int i = 0; i < 150; ++i) nested += "ABS(";
  nested += "-1" + std::string(150, ')');
  ASSERT_TRUE(wb.set_formula(0, 0, 1, nested));
  std::string chain = "1";
  for (int i = 0; i < 5000; ++i) chain += "+1";
  ASSERT_TRUE(wb.set_formula(0, 0, 2, chain));
  wb.recalculate_dirty();
  EXPECT_EQ(wb.value(0, 0, 1), Value(1.0));
  EXPECT_EQ(wb.value(0, 0, 2), Value(5001.0));
  EXPECT_EQ(wb.formula_text(0, 0, 2)->size(), chain.size());
}

}  // namespace
}  // namespace formula
