#include "node_runtime/domains/workspace/workspace_state.hpp"

#include <system_error>

namespace pelto::node_runtime::workspace {

namespace fs = std::filesystem;

void discard_workspace_uploads(UploadTable& uploads, const std::optional<UploadGrant>& grant) {
  for (auto it = uploads.begin(); it != uploads.end();) {
    if (grant && it->second.grant != *grant) {
      ++it;
      continue;
    }
    std::error_code ec;
    fs::remove(it->second.staging_file, ec);
    it = uploads.erase(it);
  }
}

}  // namespace pelto::node_runtime::workspace
