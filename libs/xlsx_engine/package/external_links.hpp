#pragma once

#include <string_view>
#include <vector>

#include "xlsx_engine/model/archive_records.hpp"
#include "xlsx_engine/package/external_link_part.hpp"

namespace xlsx_engine {

// Whether this host may look a link's source up: not a Windows drive or
// network path (which would resolve against the working folder here), and
// no NUL (the file system would see a shorter path).
bool is_host_local_source(std::string_view source);

// The reply records of the links, in order: the resolved path as text and
// whether a regular file (symbolic links followed) is there; sources this
// host must not look up are unreachable.
std::vector<ExternalLinkInfo> describe_external_links(const std::vector<ExternalLinkPart>& links);

}  // namespace xlsx_engine
