#include <gtest/gtest.h>

#include <cmath>

#include "formula/workbook.hpp"

namespace formula {
namespace {

class Statistics : public ::testing::Test {
 protected:
  void SetUp() override { wb_.add_sheet("S"); }
  double number(const std::string& text) {
    EXPECT_TRUE(wb_.set_formula(0, 0, 0, text)) << text;
    wb_.recalculate();
    const Value& v = wb_.value(0, 0, 0);
    EXPECT_TRUE(v.is_number()) << text << " gave " << display_text(v);
    return v.is_number() ? v.number() : NAN;
  }
  Value value(const std::string& text) {
    EXPECT_TRUE(wb_.set_formula(0, 0, 0, text)) << text;
    wb_.recalculate();
    return wb_.value(0, 0, 0);
  }
  Workbook wb_;
};

TEST_F(Statistics, WorkedValuesOfFunctionsLibreOfficeLacks) {
  EXPECT_NEAR(number("BINOM.DIST.RANGE(60,0.75,48)"), 0.0839749674290488, 1e-12);
  EXPECT_NEAR(number("BINOM.DIST.RANGE(60,0.75,45,50)"), 0.523629793471895, 1e-12);
  EXPECT_EQ(value("BINOM.DIST.RANGE(60,0.75,50,45)"), Value(ErrorCode::Num));
  EXPECT_NEAR(number("ODDFPRICE(DATE(2008,11,11),DATE(2021,3,1),DATE(2008,10,15),DATE(2009,3,1),"
                     "0.0785,0.0625,100,2,1)"),
              113.597717474079, 1e-9);
  EXPECT_NEAR(number("ODDFYIELD(DATE(2008,11,11),DATE(2021,3,1),DATE(2008,10,15),DATE(2009,3,1),"
                     "0.0575,84.5,100,2,0)"),
              0.0772455415972989, 1e-9);
}

// Right tails far below 1e-16 come from the upper incomplete functions, not from 1 - cdf.
TEST_F(Statistics, FarRightTailsKeepTheirDigits) {
  const std::pair<const char*, double> cases[] = {
      {"CHISQ.DIST.RT(200,1)", 2.088487583762544757e-45},
      {"POISSON.DIST(0,75,TRUE)", std::exp(-75.0)},
      {"T.DIST.RT(25,30)", 6.04591119064351318924e-22},
      {"T.DIST.2T(25,30)", 1.20918223812870263785e-21},
      {"F.DIST.RT(40,50,70)", 3.207917238089939012e-36},
  };
  for (const auto& [text, want] : cases) EXPECT_NEAR(number(text) / want, 1.0, 1e-9) << text;
}

TEST_F(Statistics, InversesReturnTheirArguments) {
  const char* pairs[][2] = {
      {"NORM.DIST(NORM.INV(%p,3,2),3,2,TRUE)", ""},
      {"NORM.S.DIST(NORM.S.INV(%p),TRUE)", ""},
      {"LOGNORM.DIST(LOGNORM.INV(%p,1,0.5),1,0.5,TRUE)", ""},
      {"GAMMA.DIST(GAMMA.INV(%p,3,2),3,2,TRUE)", ""},
      {"BETA.DIST(BETA.INV(%p,2,5),2,5,TRUE)", ""},
      {"CHISQ.DIST(CHISQ.INV(%p,4),4,TRUE)", ""},
      {"1-CHISQ.DIST.RT(CHISQ.INV.RT(1-%p,7),7)", ""},
      {"T.DIST(T.INV(%p,5),5,TRUE)", ""},
      {"F.DIST(F.INV(%p,3,9),3,9,TRUE)", ""},
  };
  for (const auto& pair : pairs) {
    for (double p : {0.001, 0.05, 0.3, 0.5, 0.77, 0.999}) {
      std::string text = pair[0];
      auto at = text.find("%p");
      while (at != std::string::npos) {
        text.replace(at, 2, number_text(p));
        at = text.find("%p");
      }
      EXPECT_NEAR(number(text), p, 1e-9) << text;
    }
  }
  // Roots far below 1 come to the digits their distribution gives them (mpmath's roots here; the
  // mpmath grid checks many more); a root below the smallest double is 0.
  const std::pair<const char*, double> tiny[] = {
      {"GAMMA.INV(0.5,0.01,1)", 4.4655350189103551e-31},
      {"GAMMA.INV(0.01,0.1,1)", 6.0730483624078825e-21},
      {"BETA.INV(0.5,0.01,100)", 4.4877304951360574e-33},
      {"BETA.INV(0.5,1E-300,1E+300)", 0},
      {"GAMMA.INV(0.5,1E-300,1)", 0},
  };
  for (const auto& [text, want] : tiny) EXPECT_NEAR(number(text), want, 1e-11 * want) << text;
}

TEST_F(Statistics, AnnuityFunctionsAgreeWithEachOther) {
  for (double rate : {0.0, 0.004, 0.05}) {
    for (double type : {0.0, 1.0}) {
      const std::string r = number_text(rate), t = number_text(type);
      double pmt = number("PMT(" + r + ",36,10000,-500," + t + ")");
      EXPECT_NEAR(number("PV(" + r + ",36," + number_text(pmt) + ",-500," + t + ")"), 10000, 1e-6);
      EXPECT_NEAR(number("FV(" + r + ",36," + number_text(pmt) + ",10000," + t + ")"), -500, 1e-6);
      EXPECT_NEAR(number("NPER(" + r + "," + number_text(pmt) + ",10000,-500," + t + ")"), 36,
                  1e-9);
      if (rate > 0) {
        EXPECT_NEAR(number("RATE(36," + number_text(pmt) + ",10000,-500," + t + ")"), rate, 1e-9);
      }
      double interest = 0, principal = 0;
      for (int per = 1; per <= 36; ++per) {
        interest += number("IPMT(" + r + "," + std::to_string(per) + ",36,10000,-500," + t + ")");
        principal += number("PPMT(" + r + "," + std::to_string(per) + ",36,10000,-500," + t + ")");
      }
      EXPECT_NEAR(interest + principal, 36 * pmt, 1e-6);
    }
  }
}

// Settlements at month ends and on a leap day, against maturities on the 15th, a month end and
// the last of February, on every basis and frequency.
TEST_F(Statistics, CouponDatesBracketSettlementAndPriceInvertsYield) {
  const char* settlements[] = {"DATE(2024,2,29)", "DATE(2024,1,31)", "DATE(2023,12,31)",
                               "DATE(2025,6,15)"};
  const char* maturities[] = {"DATE(2031,11,15)", "DATE(2030,8,31)", "DATE(2032,2,29)"};
  for (const char* st : settlements) {
    for (const char* mt : maturities) {
      for (int freq : {1, 2, 4}) {
        for (int basis = 0; basis <= 4; ++basis) {
          const std::string dates = std::string(st) + "," + mt;
          const std::string fb = "," + std::to_string(freq) + "," + std::to_string(basis) + ")";
          const double settle = number(std::string(st) + "+0");
          const double pcd = number("COUPPCD(" + dates + fb), ncd = number("COUPNCD(" + dates + fb);
          EXPECT_LE(pcd, settle) << dates << fb;
          EXPECT_GT(ncd, settle) << dates << fb;
          const double days = number("COUPDAYS(" + dates + fb);
          if (basis == 1) {
            EXPECT_EQ(days, ncd - pcd) << dates << fb;
          }
          // Actual-day bases split the actual period; the 30/360 ones split the nominal one.
          const bool actual = basis >= 1 && basis <= 3;
          EXPECT_EQ(number("COUPDAYBS(" + dates + fb) + number("COUPDAYSNC(" + dates + fb),
                    actual ? ncd - pcd : days)
              << dates << fb;
          for (double yld : {0.0, 0.031, 0.12}) {
            const std::string head = "(" + dates + ",0.0575,";
            const double price = number("PRICE" + head + number_text(yld) + ",100" + fb);
            EXPECT_NEAR(number("YIELD" + head + number_text(price) + ",100" + fb), yld, 1e-9)
                << dates << fb << " at " << yld;
          }
        }
      }
    }
  }
}

TEST_F(Statistics, OddLastPeriodPriceInvertsYield) {
  for (int basis = 0; basis <= 4; ++basis) {
    for (double yld : {0.0, 0.0405, 0.2}) {
      const std::string tail = ",100,2," + std::to_string(basis) + ")";
      const std::string head = "(DATE(2024,2,29),DATE(2024,6,30),DATE(2023,12,31),0.0375,";
      const double price = number("ODDLPRICE" + head + number_text(yld) + tail);
      EXPECT_NEAR(number("ODDLYIELD" + head + number_text(price) + tail), yld, 1e-12) << basis;
    }
  }
}

// A regular first period must price as PRICE does (on the bases where such a period is counted as
// exactly one); short and long ones must invert.
TEST_F(Statistics, OddFirstPeriodAgreesWithPriceAndInvertsYield) {
  for (int freq : {1, 2, 4}) {
    for (int basis = 0; basis <= 4; ++basis) {
      const std::string fb = "," + std::to_string(freq) + "," + std::to_string(basis) + ")";
      const std::string sm = "DATE(2024,3,10),DATE(2031,11,15)";
      const std::string regular = sm + ",COUPPCD(" + sm + fb.substr(0, fb.size() - 1) +
                                  "),COUPNCD(" + sm + fb.substr(0, fb.size() - 1) + ")";
      if (basis == 0 || basis == 1 || basis == 4) {
        EXPECT_NEAR(number("ODDFPRICE(" + regular + ",0.05,0.07,100" + fb),
                    number("PRICE(" + sm + ",0.05,0.07,100" + fb), 1e-9)
            << fb;
      }
      // Short for yearly coupons and long otherwise, then long for every frequency.
      for (const char* issue_first :
           {"DATE(2024,1,10),DATE(2024,11,15)", "DATE(2022,5,17),DATE(2025,11,15)"}) {
        for (double yld : {0.0, 0.045, 0.15}) {
          const std::string head = "(" + sm + "," + issue_first + ",0.05,";
          const double price = number("ODDFPRICE" + head + number_text(yld) + ",100" + fb);
          EXPECT_NEAR(number("ODDFYIELD" + head + number_text(price) + ",100" + fb), yld, 1e-9)
              << issue_first << fb;
        }
      }
    }
  }
}

TEST_F(Statistics, ArrayResultsSpillWhole) {
  const std::tuple<const char*, int, int> cases[] = {
      {"LINEST({1;3;5;8},{1;2;3;4},TRUE,TRUE)", 5, 2},
      {"LINEST({1;2;4;7;9},{1,2;2,1;3,5;4,2;5,5})", 1, 3},
      {"LOGEST({2;4;8;17},{1;2;3;4})", 1, 2},
      {"TREND({1;3;5},{1;2;3},{4;5;6})", 3, 1},
      {"GROWTH({2;4;8},{1;2;3},{4,5})", 1, 2},
      {"FREQUENCY({1,2,2,3,9},{2,5})", 3, 1},
      {"MODE.MULT(1,1,2,2,3,3,4)", 3, 1},
  };
  for (const auto& [text, rows, cols] : cases) {
    ASSERT_TRUE(wb_.set_formula(0, 10, 10, text)) << text;
    wb_.recalculate();
    auto area = wb_.spill_area(0, 10, 10);
    ASSERT_TRUE(area) << text << " gave " << display_text(wb_.value(0, 10, 10));
    EXPECT_EQ(area->rows(), rows) << text;
    EXPECT_EQ(area->cols(), cols) << text;
  }
  EXPECT_EQ(wb_.value(0, 10, 10), Value(1.0));  // the first mode
  EXPECT_EQ(wb_.value(0, 12, 10), Value(3.0));
}

TEST_F(Statistics, DegreesOfFreedomAreTruncatedAndBounded) {
  EXPECT_EQ(number("CHISQ.DIST(3,2.9,TRUE)"), number("CHISQ.DIST(3,2,TRUE)"));
  EXPECT_EQ(number("T.DIST(1,2.7,TRUE)"), number("T.DIST(1,2,TRUE)"));
  for (const char* text :
       {"CHISQ.DIST(1,0.5,TRUE)", "T.DIST(1,0.9,TRUE)", "F.DIST(1,1,0.9,TRUE)",
        "CHISQ.DIST(1,2E+10,TRUE)", "CHISQ.INV(0.5,2E+10)", "F.DIST(1,2E+10,1,TRUE)"})
    EXPECT_EQ(value(text), Value(ErrorCode::Num)) << text;
  // Student's t has no upper bound: a huge df approaches the standard normal density.
  EXPECT_NEAR(number("T.DIST(0,2E+10,FALSE)"), 0.3989422804014327, 1e-3);
}

TEST_F(Statistics, HostileArgumentsGiveErrorsPromptly) {
  const char* cases[] = {
      "RATE(1E+308,-1,1)",
      "IRR({1,2,3})",
      "XIRR({-1,1E+308},{1,2})",
      "BINOM.DIST(5,1E+308,0.5,TRUE)",
      "GAMMA.INV(0.5,1E+308,1E+308)",
      "T.INV(0.5,1E+308)",
      "CHISQ.INV(0.99,1E+11)",
      "POISSON(1E+10,1E+10,TRUE)",
      "BETA.INV(0.5,1E-308,1E+308)",
      "F.INV(0.5,1E+10,1E+10)",
      "NPER(0.1,0,0)",
      "COUPNUM(2,2958465,4)",
      "YIELD(DATE(2024,2,15),DATE(9999,11,15),0.0575,1E+308,100,4)",
      "PRICE(DATE(2024,2,15),DATE(9999,11,15),1E+308,1E+308,100,4)",
      "DURATION(DATE(1900,1,2),DATE(9999,11,15),0.05,1E+308,4)",
      "AMORDEGRC(1E+300,DATE(2024,1,1),DATE(2024,12,31),0,1E+9,1E-12)",
      "ODDFYIELD(DATE(1900,1,2),DATE(9999,11,15),DATE(1900,1,1),DATE(9999,5,15),0.05,1E-300,100,4)",
      "ODDFYIELD(DATE(2024,1,2),DATE(9999,11,15),DATE(2024,1,1),DATE(2024,5,15),0.05,1E+308,100,4)",
  };
  for (const char* text : cases) {
    Value v = value(text);
    EXPECT_TRUE(v.is_error() || v.is_number()) << text;
  }
  // One step per period of a life of 1E+308 periods is refused as work, before the first step.
  ASSERT_TRUE(wb_.set_formula(0, 0, 0, "VDB(1,0,1E+308,0,1E+308)"));
  auto done = wb_.recalculate();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), EvaluationStop::Work);
}

}  // namespace
}  // namespace formula
