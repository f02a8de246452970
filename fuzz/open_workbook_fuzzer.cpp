// Opening a workbook package, then reading every sheet it lists through the request road.
//
// An input that starts with "PK" is the package's ZIP bytes as they are. Any other input holds
// the texts of the worksheet, shared strings, styles and workbook parts, split at NUL bytes,
// packed into a well-formed package (parts left out keep a plain default), so that mutations
// reach the part readers instead of stopping at the archive's checksums.

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "xlsx_engine/engine/engine.hpp"
#include "xlsx_engine/package/libzip.hpp"
#include "xlsx_engine/session/handlers.hpp"

namespace {

using namespace xlsx_engine;

constexpr std::string_view kNs =
    R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
constexpr std::string_view kRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

std::string relationship(std::string_view id, std::string_view type, std::string_view target) {
  return "<Relationship Id=\"" + std::string(id) + "\" Type=\"" + std::string(kRel) + "/" +
         std::string(type) + "\" Target=\"" + std::string(target) + "\"/>";
}

// The package around the given part texts.
std::vector<std::pair<std::string, std::string>> package_of(std::string_view text) {
  std::array<std::string, 4> parts = {
      std::string("<worksheet ") + std::string(kNs) + "><sheetData/></worksheet>",
      std::string("<sst ") + std::string(kNs) + "/>",
      std::string("<styleSheet ") + std::string(kNs) + "/>",
      std::string("<workbook ") + std::string(kNs) +
          R"(><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)",
  };
  for (std::size_t i = 0; i < parts.size() && !text.empty(); ++i) {
    const auto cut = text.find('\0');
    parts[i] = std::string(text.substr(0, cut));
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  }
  const std::string rels_open =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  return {
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/></Types>)"},
      {"_rels/.rels",
       rels_open + relationship("rId1", "officeDocument", "xl/workbook.xml") + "</Relationships>"},
      {"xl/_rels/workbook.xml.rels",
       rels_open + relationship("rId1", "worksheet", "worksheets/sheet1.xml") +
           relationship("rId2", "sharedStrings", "sharedStrings.xml") +
           relationship("rId3", "styles", "styles.xml") + "</Relationships>"},
      {"xl/worksheets/sheet1.xml", std::move(parts[0])},
      {"xl/sharedStrings.xml", std::move(parts[1])},
      {"xl/styles.xml", std::move(parts[2])},
      {"xl/workbook.xml", std::move(parts[3])},
  };
}

void write_package(const std::filesystem::path& path,
                   const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) pelto::fuzz::fail("cannot create the package");
  for (const auto& [name, data] : entries) {
    zip_source_t* source = zip_source_buffer(z, data.data(), data.size(), 0);
    if (!source || zip_file_add(z, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      pelto::fuzz::fail("cannot add a part to the package");
    }
  }
  if (zip_close(z) != 0) pelto::fuzz::fail("cannot write the package");
}

EngineState& engine() {
  static EngineState state;
  static const bool installed = (install_workbook_handlers(state), true);
  (void)installed;
  return state;
}

nlohmann::json call(const nlohmann::json& request) {
  auto reply = xlsx_engine_request(engine(), request.dump());
  if (!reply) pelto::fuzz::fail("the engine wrote no reply");
  auto parsed = pelto::json::parse_nlohmann(*reply);
  if (!parsed) pelto::fuzz::fail("the reply is not JSON: " + *reply);
  if (engine().poisoned) pelto::fuzz::fail("a workbook poisoned the engine");
  return *parsed;
}

nlohmann::json request(std::string_view command, nlohmann::json fields) {
  fields["version"] = 1;
  fields["requestId"] = "fuzz";
  fields["command"] = command;
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = pelto::fuzz::as_text(data, size);
  const auto path = pelto::fuzz::scratch_dir() / "input.xlsx";
  if (input.starts_with("PK")) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    if (!out) pelto::fuzz::fail("cannot write the input file");
  } else {
    write_package(path, package_of(input));
  }

  auto opened = call(request("open", {{"path", path.string()}}));
  if (!opened.contains("result")) return 0;
  const auto& result = opened["result"];
  const auto session = result.value("sessionId", std::string());
  if (session.empty()) pelto::fuzz::fail("an opened workbook has no session id");
  for (const auto& sheet : result.value("sheets", nlohmann::json::array())) {
    const auto sheet_id = sheet.value("id", std::string());
    call(request(
        "read_range",
        {{"sessionId", session},
         {"sheetId", sheet_id},
         {"range", {{"startRow", 0}, {"endRow", 40}, {"startColumn", 0}, {"endColumn", 12}}}}));
    call(request("read_formula_cells", {{"sessionId", session}, {"sheetId", sheet_id}}));
    call(request("read_row_outline", {{"sessionId", session}, {"sheetId", sheet_id}}));
  }
  call(request("find_cells", {{"sessionId", session}, {"query", "a*"}, {"wildcards", true}}));
  const auto closed = call(request("close", {{"sessionId", session}}));
  if (!closed.contains("result")) pelto::fuzz::fail("closing an open session failed");
  return 0;
}
