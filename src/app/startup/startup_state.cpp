#include "app/startup/startup_state.hpp"

#include "common/files/files.hpp"
#include "common/log/log.hpp"

namespace pelto::app {

void create_runtime_directories(const std::filesystem::path& data_dir) {
  auto log = pelto::log::get("app::startup");
  for (const auto& dir : {data_dir, data_dir / "transfers", data_dir / "security"}) {
    if (auto made = pelto::files::ensure_dir(dir, pelto::files::kPrivateDirMode); !made) {
      log->error("Failed to create runtime directory {}: {}", dir.string(), made.error().reason());
    }
  }
}

void clean_abandoned_uploads(const std::filesystem::path& data_dir) {
  auto uploads = data_dir / "project-workspaces" / "uploads";
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(uploads, ec))) return;
  std::filesystem::remove_all(uploads, ec);
  if (ec) {
    pelto::log::get("app::startup")
        ->warn("Failed to clean abandoned workspace uploads: {}", ec.message());
  }
}

}  // namespace pelto::app
