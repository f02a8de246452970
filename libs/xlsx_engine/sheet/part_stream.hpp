#pragma once
// A package entry fed to the pull tokenizer in 8 KiB pieces, so worksheet
// parts are read as a stream and never held whole.

#include <cstdint>
#include <expected>
#include <string>

#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"

namespace xlsx_engine {

inline constexpr std::size_t kPartReadBuffer = 8192;

// The entry must outlive the reader. With `bounded`, bytes past the declared
// size fail the read instead of being passed on.
inline XmlReader entry_xml_reader(ZipEntry& entry, bool bounded = true) {
  auto delivered = std::make_shared<std::uint64_t>(0);
  return XmlReader(
      [&entry, delivered, bounded](
          char* buffer, std::size_t capacity) -> std::expected<std::size_t, std::string> {
        auto n = entry.read(buffer, capacity);
        if (!n) return std::unexpected(n.error().message);
        *delivered += *n;
        if (bounded && *delivered > entry.declared_size()) {
          return std::unexpected(std::string("ZIP entry inflates past the size it declares."));
        }
        return *n;
      },
      kPartReadBuffer);
}

}  // namespace xlsx_engine
