// Converting an OpenDocument spreadsheet whose content.xml is the input, in a package with its
// mimetype entry, so mutations reach the table reader (repeats, paragraphs, value types), the
// budgets and, through table:formula, the OpenDocument formula translation. A conversion
// either succeeds or fails with one of the driver's messages, and a failed one leaves no
// target.

#include <cstdint>

#include "package_support.hpp"
#include "xlsx_engine/convert/convert_workbook.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  const auto source = pelto::fuzz::scratch_dir() / "book.ods";
  const auto target = pelto::fuzz::scratch_dir() / "book.xlsx";
  pelto::fuzz::write_package(source,
                             {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                              {"content.xml", std::string(pelto::fuzz::as_text(data, size))}});
  pelto::fuzz::check_conversion(target,
                                [&] { return xlsx_engine::convert_workbook(source, target); });
  return 0;
}
