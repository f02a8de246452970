// Converting an xlsb workbook all of whose parts come from the input: the workbook, its first
// worksheet, the shared strings, the styles and the workbook's relationships, cut at "<<part>>"
// (parts the input leaves out keep the checked-in fixture's), so one mutation can pair a sheet
// with the names, strings and link tables it points into. A conversion either succeeds or
// fails with one of the driver's messages, and a failed one leaves no target.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "package_support.hpp"
#include "xlsx_engine/convert/convert_workbook.hpp"

namespace {

constexpr const char* kParts[] = {"xl/workbook.bin", "xl/worksheets/sheet1.bin",
                                  "xl/sharedStrings.bin", "xl/styles.bin",
                                  "xl/_rels/workbook.bin.rels"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const pelto::fuzz::Entries fixture = [] {
    pelto::fuzz::silence_logging();
    return pelto::fuzz::package_entries(std::filesystem::path(PELTO_FUZZ_DIR) /
                                        "../tests/fixtures/xlsb/sheetjs_formulas.xlsb");
  }();
  if (size > (1u << 20)) return 0;
  std::vector<std::string> defaults;
  for (const char* name : kParts) {
    std::string bytes;
    for (const auto& [n, b] : fixture) {
      if (n == name) bytes = b;
    }
    defaults.push_back(std::move(bytes));
  }
  const auto parts =
      pelto::fuzz::split_parts(pelto::fuzz::as_text(data, size), defaults, "<<part>>");
  auto package = fixture;
  for (std::size_t i = 0; i < std::size(kParts); ++i) {
    bool found = false;
    for (auto& [name, bytes] : package) {
      if (name == kParts[i]) {
        bytes = parts[i];
        found = true;
      }
    }
    if (!found) package.emplace_back(kParts[i], parts[i]);
  }
  const auto source = pelto::fuzz::scratch_dir() / "book.xlsb";
  const auto target = pelto::fuzz::scratch_dir() / "book.xlsx";
  pelto::fuzz::write_package(source, package);
  pelto::fuzz::check_conversion(target,
                                [&] { return xlsx_engine::convert_workbook(source, target); });
  return 0;
}
