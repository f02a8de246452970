#pragma once
// Links from a workbook package to other workbooks ([n] in formulas): where
// they point, which cells use them with the values the package cached, and
// those cells recomputed from the linked workbooks' current contents. The
// package is only read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/model/results.hpp"
#include "xlsx_engine/package/external_link_part.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

// An unopenable file gives no links; a file that is not a ZIP archive is workbook_error.
EngineResult<std::vector<ExternalLinkPart>> find_external_link_parts(const std::string& path);

// The local path a link target designates, or none (other URLs, a relative
// target beside a workbook path without a folder).
std::optional<std::string> external_link_source(std::string_view raw_target,
                                                std::string_view workbook_path);

// The link indices a formula uses, each once, in order of first use.
std::vector<std::uint64_t> formula_link_indices(std::string_view formula);

EngineResult<std::vector<ExternalLinkUsage>> read_external_link_usage(const std::string& path);
EngineResult<UpdateExternalLinksResult> update_external_links(const std::string& path);

// The "list_external_links" result: {"links": [{index, rawTarget, source, sheetNames}]}.
nlohmann::json list_external_links_result(const std::vector<ExternalLinkPart>& links);

}  // namespace xlsx_engine
