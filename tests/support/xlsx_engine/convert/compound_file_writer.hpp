#pragma once
// Test and fuzz only: a compound (OLE) file holding one stream, as the xls reader opens it.

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>

#include <filesystem>
#include <string_view>

namespace xlsx_engine {

// False when the file cannot be created. The caller has called gsf_init().
inline bool write_one_stream_compound(const std::filesystem::path& path, std::string_view stream,
                                      const char* name = "Workbook") {
  GError* error = nullptr;
  GsfOutput* out = gsf_output_stdio_new(path.c_str(), &error);
  if (!out) {
    if (error) g_error_free(error);
    return false;
  }
  GsfOutfile* ole = gsf_outfile_msole_new(out);
  GsfOutput* child = gsf_outfile_new_child(GSF_OUTFILE(ole), name, FALSE);
  gsf_output_write(child, stream.size(), reinterpret_cast<const guint8*>(stream.data()));
  gsf_output_close(child);
  g_object_unref(child);
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  gsf_output_close(out);
  g_object_unref(out);
  return true;
}

}  // namespace xlsx_engine
