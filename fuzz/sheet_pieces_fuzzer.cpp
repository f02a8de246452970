// A worksheet part's metadata and skeleton read with its rows counted in pieces must be what
// one reading of the whole part gives: the same outcome or fault, the same metadata and
// skeleton, the same budget left and whether it counted, wherever the pieces are cut.
//
// The first byte sets the piece size, the second the budget; the rest is the part as stored.

#include <cstdint>
#include <limits>
#include <string>

#include "fuzz_support.hpp"
#include "package_support.hpp"
#include "xlsx_engine/sheet/sheet_metadata.hpp"

namespace {

using namespace xlsx_engine;

struct Reading {
  std::string answer;
  std::uint64_t budget = 0;
  bool budget_used = false;
  std::optional<SheetPartReading> reading;
};

Reading read(const std::filesystem::path& package, std::uint64_t budget,
             const SheetPartPieces& pieces) {
  auto archive = Archive::open(package);
  if (!archive) pelto::fuzz::fail("the package written cannot be opened");
  Reading out;
  out.budget = budget;
  auto reading = read_sheet_part(*archive, "s.xml", {}, out.budget, &out.budget_used, pieces);
  out.answer = reading ? "ok" : reading.error().reply_message();
  if (reading) out.reading = std::move(*reading);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece_bytes = 1 + std::size_t{data[0]} * 4;
  const std::uint64_t budgets[] = {0, 1, 3, 10, 40, 1000, kOpenCellBudget};
  const std::uint64_t budget = budgets[data[1] % std::size(budgets)];
  const auto part = pelto::fuzz::as_text(data + 2, size - 2);
  const auto package = pelto::fuzz::scratch_dir() / "pieces.xlsx";
  pelto::fuzz::write_package(package, {{"s.xml", std::string(part)}});

  SheetPartPieces whole;
  whole.from = std::numeric_limits<std::uint64_t>::max();
  SheetPartPieces apart;
  apart.from = 0;
  apart.bytes = piece_bytes;
  const auto one = read(package, budget, whole);
  const auto cut = read(package, budget, apart);
  if (cut.answer != one.answer) pelto::fuzz::fail("the pieces answer otherwise: " + cut.answer);
  if (cut.budget != one.budget || cut.budget_used != one.budget_used)
    pelto::fuzz::fail("the pieces leave another budget");
  if (!one.reading) return 0;
  if (cut.reading->declared_size != one.reading->declared_size ||
      !(cut.reading->metadata == one.reading->metadata))
    pelto::fuzz::fail("the pieces give other metadata");
  if (cut.reading->skeleton != one.reading->skeleton)
    pelto::fuzz::fail("the pieces give another skeleton");
  return 0;
}
