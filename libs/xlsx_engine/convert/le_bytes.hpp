#pragma once
// Little-endian fields of the binary records of legacy workbooks, read at a
// byte offset the caller has already checked against the record's length, and
// the RK number both the xls and the xlsb records pack a cell's value in.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace xlsx_engine {

inline std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                    static_cast<std::uint8_t>(b[at + 1]) << 8);
}
inline std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}
inline double f64(std::string_view b, std::size_t at) {
  double v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// An RK value: bit 1 marks a 30-bit signed integer in the upper bits, else they are the upper
// 30 bits of a double, its other bits zero; bit 0 divides either by 100.
inline double rk_number(std::uint32_t rk) {
  double v;
  if (rk & 2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, 8);
  }
  return (rk & 1) ? v / 100 : v;
}

}  // namespace xlsx_engine
