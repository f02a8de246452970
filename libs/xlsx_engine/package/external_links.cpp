#include "xlsx_engine/package/external_links.hpp"

#include <system_error>

#include "xlsx_engine/reply/response.hpp"

namespace xlsx_engine {

bool is_host_local_source(std::string_view source) {
  const bool drive =
      source.size() >= 2 && source[1] == ':' &&
      ((source[0] >= 'A' && source[0] <= 'Z') || (source[0] >= 'a' && source[0] <= 'z'));
  return !source.empty() && source.find('\0') == std::string_view::npos && !drive &&
         !source.starts_with('\\');
}

std::vector<ExternalLinkInfo> describe_external_links(const std::vector<ExternalLinkPart>& links) {
  std::vector<ExternalLinkInfo> out;
  out.reserve(links.size());
  for (const auto& link : links) {
    ExternalLinkInfo info;
    info.index = link.index;
    info.raw_target = link.raw_target;
    info.sheet_names = link.sheet_names;
    if (link.resolved_path) {
      info.source = replace_invalid_utf8(link.resolved_path->native());
      std::error_code ec;
      info.reachable = is_host_local_source(link.resolved_path->native()) &&
                       std::filesystem::is_regular_file(*link.resolved_path, ec) && !ec;
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace xlsx_engine
