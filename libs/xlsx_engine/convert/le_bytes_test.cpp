// The RK number of the xls and xlsb cell records.

#include "xlsx_engine/convert/le_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace xlsx_engine {
namespace {

TEST(RkNumber, ReadsBothFormsWithAndWithoutTheHundredth) {
  struct Case {
    std::uint32_t rk;
    double value;
  };
  for (const auto& [rk, value] : {
           Case{7u << 2 | 2, 7},
           Case{static_cast<std::uint32_t>(-7) << 2 | 2, -7},  // the sign of a 30-bit integer
           Case{12345u << 2 | 3, 123.45},
           Case{0x3FF80000u, 1.5},  // the upper bits of the double 1.5
           Case{0x3FF80001u, 0.015},
           Case{0xC0000000u, -2},
       }) {
    EXPECT_EQ(rk_number(rk), value) << std::hex << rk;
  }
}

}  // namespace
}  // namespace xlsx_engine
