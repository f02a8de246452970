// Converting a SpreadsheetML 2003 file whose text is the input: the tree reader, R1C1 formulas,
// merged ranges, columns, rows and names. It either writes a package or fails with one of the
// reader's messages (or the writer's), leaving no target.

#include <cstdint>

#include "package_support.hpp"
#include "xlsx_engine/convert/spreadsheetml.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  const auto source = pelto::fuzz::scratch_dir() / "book.xml";
  const auto target = pelto::fuzz::scratch_dir() / "book.xlsx";
  pelto::fuzz::write_file(source, pelto::fuzz::as_text(data, size));
  pelto::fuzz::check_conversion(
      target, [&] { return xlsx_engine::read_spreadsheetml_2003(source, target); });
  return 0;
}
