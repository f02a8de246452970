#include "xlsx_engine/package/entry_stream.hpp"

#include <algorithm>

#include "xlsx_engine/package/libzip.hpp"

namespace xlsx_engine {

XmlReader::Source entry_source(ZipEntry& entry) {
  return
      [&entry, delivered = std::uint64_t{0}](
          char* buffer, std::size_t capacity) mutable -> std::expected<std::size_t, std::string> {
        // Ask for one byte more than the declared size allows, to notice a lie.
        const std::uint64_t allowed =
            entry.declared_size() - std::min(delivered, entry.declared_size()) + 1;
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, allowed));
        auto n = entry.read(buffer, want);
        if (!n) {
          if (n.error().code == ZIP_ER_CRC) return std::unexpected(std::string("Invalid checksum"));
          return std::unexpected(n.error().message);
        }
        delivered += *n;
        if (delivered > entry.declared_size()) {
          return std::unexpected(std::string("File is larger than its declared uncompressed size"));
        }
        return *n;
      };
}

}  // namespace xlsx_engine
