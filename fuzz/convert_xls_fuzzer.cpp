// Converting an xls workbook whose "Workbook" stream is the input, wrapped in a well-formed
// compound file so that mutations reach the BIFF records, strings, formula tokens and
// picture records rather than the container (convert_xls_file takes the whole file). A
// conversion either succeeds or fails with one of the driver's messages, and a failed one
// leaves no target behind.

#include <gsf/gsf-utils.h>

#include <cstdint>
#include <filesystem>

#include "package_support.hpp"
#include "tests/support/xlsx_engine/convert/compound_file_writer.hpp"
#include "xlsx_engine/convert/convert_workbook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    pelto::fuzz::silence_logging();
    gsf_init();
    return true;
  }();
  (void)ready;
  if (size == 0 || size > (1u << 20)) return 0;
  const auto source = pelto::fuzz::scratch_dir() / "book.xls";
  const auto target = pelto::fuzz::scratch_dir() / "book.xlsx";
  if (!xlsx_engine::write_one_stream_compound(source, pelto::fuzz::as_text(data, size))) return 0;
  pelto::fuzz::check_conversion(target,
                                [&] { return xlsx_engine::convert_workbook(source, target); });
  return 0;
}
