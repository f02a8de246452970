#pragma once

#include <vector>

#include "xlsx_engine/convert/external_link_part.hpp"
#include "xlsx_engine/model/archive_records.hpp"

namespace xlsx_engine {

// The reply records of the links, in order: the resolved path as text and
// whether a regular file (symbolic links followed) is there.
std::vector<ExternalLinkInfo> describe_external_links(const std::vector<ExternalLinkPart>& links);

}  // namespace xlsx_engine
