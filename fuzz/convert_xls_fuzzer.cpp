// Converting an xls workbook whose "Workbook" stream is the input, wrapped in a well-formed
// compound file so that mutations reach the BIFF records, strings, formula tokens and
// picture records rather than the container (convert_xls_file takes the whole file). A
// conversion either succeeds or fails with one of the driver's messages, and a failed one
// leaves no target behind.

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>

#include <cstdint>
#include <filesystem>

#include "package_support.hpp"
#include "xlsx_engine/convert/convert_workbook.hpp"

namespace {

bool write_compound(const std::filesystem::path& path, std::string_view stream) {
  GError* error = nullptr;
  GsfOutput* out = gsf_output_stdio_new(path.c_str(), &error);
  if (!out) {
    if (error) g_error_free(error);
    return false;
  }
  GsfOutfile* ole = gsf_outfile_msole_new(out);
  GsfOutput* child = gsf_outfile_new_child(GSF_OUTFILE(ole), "Workbook", FALSE);
  gsf_output_write(child, stream.size(), reinterpret_cast<const guint8*>(stream.data()));
  gsf_output_close(child);
  g_object_unref(child);
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  gsf_output_close(out);
  g_object_unref(out);
  return true;
}

}  // namespace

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
  if (!write_compound(source, pelto::fuzz::as_text(data, size))) return 0;
  pelto::fuzz::check_conversion(target,
                                [&] { return xlsx_engine::convert_workbook(source, target); });
  return 0;
}
