#include "xlsx_engine/convert/legacy_book.hpp"

namespace xlsx_engine {

LegacyOpenResult open_xlsb_book(const std::filesystem::path&) {
  return std::unexpected("xlsb workbooks cannot be read by this build");
}

}  // namespace xlsx_engine
