// Converting an xlsb workbook whose workbook part (an input that opens with the begin-book
// record) or first worksheet part (any other input) is the input; the other parts come from a
// checked-in fixture, so mutations reach the BIFF12 records, the names and link tables, and
// the formula tokens. A
// conversion either succeeds or fails with one of the driver's messages, and a failed one
// leaves no target behind.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "xlsx_engine/convert/convert_workbook.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/libzip.hpp"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries fixture_entries() {
  Entries out;
  const auto path =
      std::filesystem::path(PELTO_FUZZ_DIR) / "../tests/fixtures/xlsb/sheetjs_formulas.xlsb";
  auto archive = xlsx_engine::Archive::open(path);
  if (!archive) pelto::fuzz::fail("the xlsb fixture cannot be opened");
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    auto entry = archive->open_index(i);
    if (!entry) continue;
    std::string bytes;
    char buffer[4096];
    while (true) {
      auto n = entry->read(buffer, sizeof buffer);
      if (!n || *n == 0) break;
      bytes.append(buffer, *n);
    }
    out.emplace_back(*archive->entry_name(i), std::move(bytes));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Entries entries = [] {
    pelto::fuzz::silence_logging();
    return fixture_entries();
  }();
  if (size > (1u << 20)) return 0;
  const auto source = pelto::fuzz::scratch_dir() / "book.xlsb";
  const auto target = pelto::fuzz::scratch_dir() / "book.xlsx";
  std::error_code ec;
  std::filesystem::remove(target, ec);
  int err = 0;
  zip_t* z = zip_open(source.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return 0;
  const std::string input(pelto::fuzz::as_text(data, size));
  const std::string replaced =
      input.starts_with("\x83\x01") ? "xl/workbook.bin" : "xl/worksheets/sheet1.bin";
  for (const auto& [name, bytes] : entries) {
    const std::string& content = name == replaced ? input : bytes;
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  if (zip_close(z) != 0) {
    zip_discard(z);
    return 0;
  }
  auto result = xlsx_engine::convert_workbook(source, target);
  if (!result) {
    const auto& m = result.error().message;
    if (!m.starts_with("Sheet ") && !m.starts_with("Unable to read the workbook: ") &&
        m != "The workbook has no sheets.") {
      pelto::fuzz::fail(m);
    }
    if (std::filesystem::exists(target)) pelto::fuzz::fail("a failed conversion left a target");
  } else if (!std::filesystem::exists(target)) {
    pelto::fuzz::fail("a conversion reported written left no target");
  }
  return 0;
}
