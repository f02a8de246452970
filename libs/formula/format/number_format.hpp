#pragma once
// Number-format codes of the "en" language ("#,##0.00;[Red]-0", "m/d/yyyy h:mm", "# ?/?") and
// the texts they give for cell values.

#include <memory>
#include <string>
#include <string_view>

#include "formula/value.hpp"

namespace formula {

struct FormatCode;

class NumberFormat {
 public:
  // Any text is a code: what cannot be read as a placeholder is shown as it is written.
  explicit NumberFormat(std::string_view code);
  ~NumberFormat();
  NumberFormat(NumberFormat&&) noexcept;
  NumberFormat& operator=(NumberFormat&&) noexcept;

  // The text of a value: numbers through their section, texts through the text section (when
  // there is one), TRUE/FALSE and error codes as they are. Dates before the system's start or
  // after 9999-12-31 give nothing (the spreadsheet's "####").
  std::optional<std::string> render(const Value& v, bool date1904) const;
  bool is_date() const;

 private:
  std::unique_ptr<FormatCode> code_;
};

// A number in the General format: up to 11 characters, as a standard cell shows it.
std::string general_text(double n);
// A cell's text under a format code ("" or "General" for none).
std::string format_value(const Value& v, std::string_view code, bool date1904);

// What CELL says of a format code: its "format" code (G, F2, ",0", C2, P0, S2, D1 to D9, with
// "-" when negative numbers show in a colour and "()" when positive ones stand in parentheses),
// and its "color" and "parentheses" flags.
struct CellFormatInfo {
  std::string code;
  bool colour = false;
  bool parentheses = false;
};
CellFormatInfo cell_format_info(std::string_view code);

}  // namespace formula
