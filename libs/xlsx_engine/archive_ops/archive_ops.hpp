#pragma once
// The package commands that work on a file by path, without a session:
// the entry manifest, extraction of named entries into files, and a search
// of the entries' character data. Also the package checks open shares.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/model/archive_records.hpp"
#include "xlsx_engine/model/results.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"

namespace xlsx_engine {

inline constexpr std::uint64_t kEntryExtractLimit = 524'288'000;
inline constexpr std::size_t kScanWindow = 1'048'576;

EngineResult<Archive> open_archive(const std::filesystem::path& path);
// One slot per entry in archive order: its normalised name, or none when
// that cannot be given or an earlier entry already has it.
std::vector<std::optional<std::string>> archive_entry_names(const Archive& archive);
// Files only, sorted by name byte for byte.
EngineResult<std::vector<ManifestEntry>> list_manifest_entries(Archive& archive);

EngineResult<std::vector<ManifestEntry>> handle_archive_manifest(const std::string& path);
// Each requested entry into output_dir/entry-N.bin, N its position in the request.
EngineResult<std::vector<ExtractedEntry>> handle_read_entries(
    const std::string& path, const std::vector<std::string>& entries,
    const std::string& output_dir);
// The requested names whose XML character data contains the needle.
EngineResult<std::vector<std::string>> handle_scan_entries(const std::string& path,
                                                           const std::vector<std::string>& entries,
                                                           const std::string& needle);

// The streaming search of one XML document, exposed for tests.
EngineResult<bool> xml_text_contains(XmlReader& reader, std::string_view needle);

}  // namespace xlsx_engine
