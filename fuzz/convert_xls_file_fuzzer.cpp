// Converting an xls file whose bytes are the input, compound-file container and all, so that
// mutations reach the container's sector chains and directory as well as the records inside
// (convert_xls wraps its input in a well-formed container instead). A conversion either
// succeeds or fails with one of the driver's messages, and a failed one leaves no target.

#include <cstdint>

#include "package_support.hpp"
#include "xlsx_engine/convert/convert_workbook.hpp"

// libgsf loses the directory entries it has read when a damaged directory makes it give up on
// the file (gsf_infile_msole_new then answers none); nothing of them reaches the caller.
PELTO_FUZZ_LIBRARY_LEAK("leak:gsf_infile_msole_new")

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  const auto source = pelto::fuzz::scratch_dir() / "book.xls";
  const auto target = pelto::fuzz::scratch_dir() / "book.xlsx";
  pelto::fuzz::write_file(source, pelto::fuzz::as_text(data, size));
  pelto::fuzz::check_conversion(target,
                                [&] { return xlsx_engine::convert_workbook(source, target); });
  return 0;
}
