#include "app/documents/folder_browser.hpp"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"
#include "node_runtime/policy/fs_text.hpp"

namespace pelto::app {

namespace fs = std::filesystem;
namespace fw = pelto::framework;

namespace {

std::optional<fs::path> resolve(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// The home folder, "/media" and "/run/media", each compared in its canonical form where it
// resolves, because every listed path is canonical: a home reached through a link stays
// browsable.
std::vector<fs::path> available_locations(const std::string& home) {
  std::vector<fs::path> out;
  for (const auto& location : {fs::path(home), fs::path("/media"), fs::path("/run/media")}) {
    out.push_back(resolve(location).value_or(location));
  }
  return out;
}

bool selectable(const fs::path& path, const std::vector<fs::path>& locations) {
  return std::any_of(locations.begin(), locations.end(),
                     [&](const fs::path& l) { return pelto::files::path_within(path, l); });
}

fw::Result<std::string> utf8_text(const fs::path& path) {
  if (!pelto::encoding::is_valid_utf8(path.native()))
    return std::unexpected("Path is not valid UTF-8: " +
                           pelto::encoding::utf8_lossy(path.native()));
  return path.string();
}

struct Entry {
  std::string name;
  std::string path;
  std::string key;  // the name lower-cased, for the order
};

// The sub-folders of `folder` (canonical) that the locations allow, in the directory's order.
fw::Result<std::vector<Entry>> read_folders(const fs::path& folder,
                                            const std::vector<fs::path>& locations,
                                            bool include_hidden, bool& truncated) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::unexpected(std::error_code(errno, std::system_category()).message());
  std::vector<Entry> entries;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!pelto::encoding::is_valid_utf8(name)) continue;
    if (name.starts_with('.') && !include_hidden) continue;
    auto resolved = resolve(folder / name);
    if (!resolved) continue;
    std::error_code ec;
    if (!fs::is_directory(*resolved, ec) || !is_browsable_location(*resolved, locations)) continue;
    if (entries.size() >= kFolderListingLimit) {
      truncated = true;
      break;
    }
    auto text = utf8_text(*resolved);
    if (!text) return std::unexpected(text.error());
    entries.push_back(Entry{std::string(name), std::move(*text), {}});
  }
  return entries;
}

}  // namespace

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || !*found->pw_dir) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

bool is_browsable_location(const fs::path& path, const std::vector<fs::path>& locations) {
  return std::any_of(locations.begin(), locations.end(), [&](const fs::path& l) {
    return pelto::files::path_within(path, l) || pelto::files::path_within(l, path);
  });
}

fw::Json folder_browser_places() {
  const auto home = home_folder();
  struct Place {
    const char* kind;
    std::optional<fs::path> folder;
  };
  auto below_home = [&](const char* name) -> std::optional<fs::path> {
    if (!home) return std::nullopt;
    return fs::path(*home) / name;
  };
  const Place places[] = {
      {"home", home ? std::optional<fs::path>(*home) : std::nullopt},
      {"desktop", below_home("Desktop")},
      {"documents", below_home("Documents")},
      {"downloads", below_home("Downloads")},
      {"media", fs::path("/media")},
      {"runMedia", fs::path("/run/media")},
      {"root", fs::path("/")},
  };
  fw::Json out = fw::Json::array();
  std::vector<std::string> kept;
  for (const auto& place : places) {
    if (!place.folder) continue;
    std::error_code ec;
    if (!fs::is_directory(*place.folder, ec)) continue;
    auto resolved = resolve(*place.folder);
    if (!resolved || !pelto::encoding::is_valid_utf8(resolved->native())) continue;
    if (std::find(kept.begin(), kept.end(), resolved->native()) != kept.end()) continue;
    kept.push_back(resolved->native());
    out.push_back(fw::Json{{"kind", place.kind}, {"path", resolved->string()}});
  }
  return out;
}

fw::Result<fw::Json> folder_browser_list(std::optional<std::string> path, bool include_hidden) {
  const auto home = home_folder();
  if (!home) return std::unexpected(std::string("Home directory is not available."));
  const std::string folder = path.value_or(*home);
  if (!folder.starts_with('/')) return std::unexpected("Path must be absolute: " + folder);
  const auto locations = available_locations(*home);

  std::error_code ec;
  const auto resolved = fs::canonical(folder, ec);
  if (ec) return std::unexpected(ec.message());
  if (!is_browsable_location(resolved, locations))
    return std::unexpected("Folder is outside the available locations: " + folder);

  bool truncated = false;
  auto entries = read_folders(resolved, locations, include_hidden, truncated);
  if (!entries) return std::unexpected(entries.error());
  for (auto& e : *entries) e.key = pelto::node_runtime::policy::to_lower_full(e.name);
  // Equal keys keep the directory's order through the position tie-break.
  std::vector<std::size_t> order(entries->size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& ka = (*entries)[a].key;
    const auto& kb = (*entries)[b].key;
    return ka != kb ? ka < kb : a < b;
  });
  fw::Json listed = fw::Json::array();
  for (auto i : order)
    listed.push_back(fw::Json{{"name", (*entries)[i].name}, {"path", (*entries)[i].path}});

  auto text = utf8_text(resolved);
  if (!text) return std::unexpected(text.error());
  fw::Json parent = nullptr;
  if (resolved != resolved.root_path()) {
    const auto up = resolved.parent_path();
    if (is_browsable_location(up, locations) && pelto::encoding::is_valid_utf8(up.native()))
      parent = up.string();
  }
  return fw::Json{{"path", *text},
                  {"parentPath", parent},
                  {"entries", std::move(listed)},
                  {"truncated", truncated},
                  {"selectable", selectable(resolved, locations)}};
}

}  // namespace pelto::app
