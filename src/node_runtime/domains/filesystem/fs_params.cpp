#include "node_runtime/domains/filesystem/fs_params.hpp"

namespace pelto::node_runtime::filesystem {

NodeResult<PathParams> parse_path(const MethodParams& params) {
  auto path = params.required_text("path");
  if (!path) return std::unexpected(path.error());
  return PathParams{std::move(*path)};
}

}  // namespace pelto::node_runtime::filesystem
