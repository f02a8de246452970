#include "platform/framework/fs_scope.hpp"

#include <algorithm>

#include "common/files/files.hpp"

namespace pelto::framework {

namespace fs = std::filesystem;

namespace {

bool has_parent_reference(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& c) { return c == ".."; });
}

bool covers(const FsScope::Grant& grant, const fs::path& path) {
  if (grant.directory) return pelto::files::path_within(path, grant.path);
  return pelto::files::path_within(path, grant.path) && pelto::files::path_within(grant.path, path);
}

}  // namespace

FsScope::Outcome FsScope::allow_file(const fs::path& path) { return add(path, false); }

FsScope::Outcome FsScope::allow_directory(const fs::path& path) { return add(path, true); }

FsScope::Outcome FsScope::add(const fs::path& path, bool directory) {
  std::lock_guard lock(mu_);
  if (auto it = refusals_.find(path); it != refusals_.end()) return std::unexpected(it->second);
  Grant grant{path, directory};
  if (std::find(grants_.begin(), grants_.end(), grant) == grants_.end()) grants_.push_back(grant);
  return {};
}

bool FsScope::is_allowed(const fs::path& path) const {
  if (!path.is_absolute() || has_parent_reference(path)) return false;
  std::lock_guard lock(mu_);
  return std::any_of(grants_.begin(), grants_.end(),
                     [&](const Grant& g) { return covers(g, path); });
}

std::vector<FsScope::Grant> FsScope::grants() const {
  std::lock_guard lock(mu_);
  return grants_;
}

void FsScope::refuse(const fs::path& path, std::string text) {
  std::lock_guard lock(mu_);
  refusals_[path] = std::move(text);
}

}  // namespace pelto::framework
