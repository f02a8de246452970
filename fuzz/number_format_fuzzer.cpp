// Number-format codes: the input's first line is the code, the eight bytes after it (when there
// are eight) a double. The code renders that number, its negative, a few fixed numbers, a text
// and a truth value in both date systems, in bounded time and without overflowing (UBSan).

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "formula/format/number_format.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const auto input = pelto::fuzz::as_text(data, size);
  const auto eol = input.find('\n');
  const std::string code(input.substr(0, eol));
  double own = 0.5;
  if (eol != std::string_view::npos && input.size() - eol - 1 >= sizeof own) {
    std::memcpy(&own, input.data() + eol + 1, sizeof own);
  }
  const double numbers[] = {
      own,    -own,  0,    1234.5678, 45351.75,
      -1e300, 1e300, 1e15, 1e-7,      std::numeric_limits<double>::quiet_NaN()};
  const formula::NumberFormat format(code);
  (void)format.is_date();
  for (bool date1904 : {false, true}) {
    for (double n : numbers) (void)format.render(formula::Value(n), date1904);
    (void)format.render(formula::Value("text"), date1904);
    (void)format.render(formula::Value(true), date1904);
    (void)formula::format_value(formula::Value(own), code, date1904);
  }
  (void)formula::general_text(own);
  return 0;
}
