#include "node_runtime/domains/filesystem/fs_params.hpp"

#include <sys/stat.h>

namespace pelto::node_runtime::filesystem {

NodeResult<PathParams> parse_path(const MethodParams& params) {
  auto path = params.required_text("path");
  if (!path) return std::unexpected(path.error());
  return PathParams{std::move(*path)};
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace pelto::node_runtime::filesystem
