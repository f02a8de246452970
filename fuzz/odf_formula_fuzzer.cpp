// OpenDocument formulas rewritten in A1 syntax: a translation is not empty, is valid UTF-8
// whenever its source is, and its parentheses balance outside string literals and quoted
// sheet names; a bracketed reference's text translates or is refused on its own.

#include <cstdint>
#include <string>

#include "common/encoding/encoding.hpp"
#include "fuzz_support.hpp"
#include "xlsx_engine/convert/odf_formula.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = pelto::fuzz::as_text(data, size);
  (void)xlsx_engine::translate_odf_reference(text);
  auto out = xlsx_engine::translate_odf_formula(text);
  if (!out) return 0;
  if (out->empty()) pelto::fuzz::fail("an empty translation");
  if (pelto::encoding::is_valid_utf8(text) && !pelto::encoding::is_valid_utf8(*out)) {
    pelto::fuzz::fail("a translation of UTF-8 that is not UTF-8");
  }
  int depth = 0;
  bool literal = false, sheet = false;
  for (char c : *out) {
    if (c == '"' && !sheet) literal = !literal;
    if (c == '\'' && !literal) sheet = !sheet;
    if (literal || sheet) continue;
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) pelto::fuzz::fail("a closing parenthesis without its opening");
  }
  if (depth != 0 || literal || sheet) pelto::fuzz::fail("unbalanced parentheses or quotes");
  return 0;
}
