#pragma once
// Loads a workbook package into the formula engine. Relationship parts that
// name their targets by absolute package paths ("/xl/workbook.xml") are
// rewritten to relative targets in an in-memory copy first, since the
// importer only follows relative ones.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "xlsx_engine/recalc/recalc_model.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace pugi {
class xml_node;
}

namespace xlsx_engine {

class Archive;

EngineResult<RecalcModel> normalize_package_rels(const std::string& path);
// The same over the archive a caller has already opened on `path`.
EngineResult<RecalcModel> normalize_package_rels(const std::string& path, Archive& archive);

// The package with its absolute relationship targets made relative, as ZIP
// bytes; none when no part needs it.
EngineResult<std::optional<std::string>> rewrite_package_rels(Archive& archive);

// One relationship part as text, at most 64 MiB and valid UTF-8.
EngineResult<std::string> read_rels_part_text(Archive& archive, std::size_t index);
bool is_external_target_mode(const pugi::xml_node& element);
bool is_absolute_target(std::string_view text);
EngineError wrap_import_error(std::string_view cause);

}  // namespace xlsx_engine
