// Converting a large ods and the same workbook as SpreadsheetML 2003 into an
// xlsx package, for timing beside LibreOffice's own conversion of the files:
//
//   convert_bench make DIR        writes DIR/book.ods and DIR/book.xml
//                                 (20 sheets of 2,500 rows x 10 columns:
//                                 500,000 cells of numbers, texts and formulas)
//   convert_bench convert SRC DST converts one file, as convert_workbook does
//
//   hyperfine -N --warmup 1 --runs 5 "convert_bench convert DIR/book.ods /tmp/ours.xlsx"
//       "soffice --headless --convert-to xlsx --outdir /tmp/lo DIR/book.ods"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "xlsx_engine/convert/convert_workbook.hpp"
#include "xlsx_engine/package/libzip.hpp"

namespace {

constexpr int kSheets = 20, kRows = 2500, kColumns = 10;

std::string ods_content() {
  std::string out =
      R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" office:version="1.3"><office:body><office:spreadsheet>)";
  for (int s = 0; s < kSheets; ++s) {
    out += fmt::format(R"(<table:table table:name="Sheet {}">)", s + 1);
    for (int r = 0; r < kRows; ++r) {
      out += "<table:table-row>";
      for (int c = 0; c < kColumns; ++c) {
        if (c % 5 == 4) {
          out += fmt::format(
              R"(<table:table-cell table:formula="of:=[.A{}]*2+[.B{}]" office:value-type="float" office:value="{}"><text:p>{}</text:p></table:table-cell>)",
              r + 1, r + 1, r * 3, r * 3);
        } else if (c % 3 == 1) {
          out += fmt::format(
              R"(<table:table-cell office:value-type="string"><text:p>text {} {}</text:p></table:table-cell>)",
              r, c);
        } else {
          out += fmt::format(
              R"(<table:table-cell office:value-type="float" office:value="{}.25"><text:p>{}.25</text:p></table:table-cell>)",
              r * c, r * c);
        }
      }
      out += "</table:table-row>";
    }
    out += "</table:table>";
  }
  out += "</office:spreadsheet></office:body></office:document-content>";
  return out;
}

std::string spreadsheetml() {
  std::string out =
      R"(<?xml version="1.0"?><Workbook xmlns="urn:schemas-microsoft-com:office:spreadsheet" xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet">)";
  for (int s = 0; s < kSheets; ++s) {
    out += fmt::format(R"(<Worksheet ss:Name="Sheet {}"><Table>)", s + 1);
    for (int r = 0; r < kRows; ++r) {
      out += "<Row>";
      for (int c = 0; c < kColumns; ++c) {
        if (c % 5 == 4) {
          out += fmt::format(
              R"(<Cell ss:Formula="=RC[-4]*2+RC[-3]"><Data ss:Type="Number">{}</Data></Cell>)",
              r * 3);
        } else if (c % 3 == 1) {
          out += fmt::format(R"(<Cell><Data ss:Type="String">text {} {}</Data></Cell>)", r, c);
        } else {
          out += fmt::format(R"(<Cell><Data ss:Type="Number">{}.25</Data></Cell>)", r * c);
        }
      }
      out += "</Row>";
    }
    out += "</Table></Worksheet>";
  }
  out += "</Workbook>";
  return out;
}

int make(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string mimetype = "application/vnd.oasis.opendocument.spreadsheet";
  const std::string content = ods_content();
  const std::string manifest =
      R"(<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.3"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/><manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>)";
  int err = 0;
  zip_t* z = zip_open((dir / "book.ods").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return 1;
  auto add = [&](const char* name, const std::string& data, bool store) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    const auto index = zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8);
    if (store) zip_set_file_compression(z, index, ZIP_CM_STORE, 0);
  };
  add("mimetype", mimetype, true);
  add("content.xml", content, false);
  add("META-INF/manifest.xml", manifest, false);
  if (zip_close(z) != 0) return 1;
  std::ofstream(dir / "book.xml", std::ios::binary) << spreadsheetml();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "make") return make(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "convert") {
    auto result = xlsx_engine::convert_workbook(argv[2], argv[3]);
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().message.c_str());
      return 1;
    }
    std::printf("%llu sheets, %llu cells\n", static_cast<unsigned long long>(result->sheets),
                static_cast<unsigned long long>(result->cells));
    return 0;
  }
  std::fprintf(stderr, "usage: convert_bench make DIR | convert_bench convert SRC DST\n");
  return 2;
}
