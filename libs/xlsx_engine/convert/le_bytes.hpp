#pragma once
// Little-endian fields of the binary records of legacy workbooks, read at a
// byte offset the caller has already checked against the record's length.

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

}  // namespace xlsx_engine
