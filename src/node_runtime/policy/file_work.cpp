#include "node_runtime/policy/file_work.hpp"

#include <sys/stat.h>

namespace pelto::node_runtime::policy {

bool path_exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace pelto::node_runtime::policy
