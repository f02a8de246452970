#include "node_runtime/domains/system/command_resolver.hpp"

#include <mntent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>

#include "common/async/blocking.hpp"
#include "common/async/join.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/approvals/command_validator.hpp"
#include "node_runtime/config/system_facts.hpp"

namespace pelto::node_runtime::system {

namespace fs = std::filesystem;
using pelto::async::Task;

namespace {

struct OfficeApp {
  const char* key;
  const char* bundle;
};
constexpr OfficeApp kOfficeApps[] = {
    {"word", "com.microsoft.Word"},
    {"powerpoint", "com.microsoft.Powerpoint"},
    {"excel", "com.microsoft.Excel"},
};

// Spotlight answers at once or not at all; this only guards against a tool that hangs.
constexpr std::uint64_t kMdfindTimeoutMs = 30'000;

std::vector<MountedVolume> mounted_volumes() {
  std::vector<MountedVolume> out;
  FILE* f = ::setmntent("/proc/self/mounts", "r");
  if (!f) return out;
  struct mntent entry{};
  char buffer[4096];
  while (::getmntent_r(f, &entry, buffer, sizeof buffer)) {
    out.push_back({entry.mnt_dir, std::nullopt});
  }
  ::endmntent(f);
  return out;
}

std::optional<std::uint64_t> available_bytes(const std::string& mount_point) {
  struct statvfs st{};
  if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Task<std::optional<std::string>> probe_tool(std::shared_ptr<platform::NodePlatform> platform,
                                            std::string name) {
  auto op = resolve_command_name(std::move(platform), std::move(name));
  auto found = co_await std::move(op);
  if (!found) co_return std::nullopt;
  co_return platform::utf8_lossy(found->string());
}

}  // namespace

const std::vector<std::string>& env_tool_names() {
  static const std::vector<std::string> names = {"python3", "soffice",   "git",     "docker",
                                                 "ffmpeg",  "tesseract", "convert", "magick",
                                                 "brew",    "node",      "pip3",    "npm"};
  return names;
}

Task<NodeResult<fs::path>> resolve_command_name(std::shared_ptr<platform::NodePlatform> platform,
                                                std::string name) {
  if (name.empty()) {
    co_return std::unexpected(NodeError::validation_failed("Empty command name"));
  }
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    auto exists = pelto::async::run_blocking([name] {
      struct stat st{};
      return ::stat(name.c_str(), &st) == 0;
    });
    if (co_await std::move(exists)) co_return fs::path(name);
    co_return std::unexpected(NodeError::command_not_found("Path does not exist: " + name));
  }
  auto find = platform->find_command(std::move(name));
  co_return co_await std::move(find);
}

NodeResult<WhichParams> parse_which(const MethodParams& params) {
  if (!params.array("bins")) {
    return std::unexpected(
        NodeError::validation_failed("Missing 'bins' parameter (array of strings)"));
  }
  auto names = params.texts("bins");
  if (names.empty()) return std::unexpected(NodeError::validation_failed("'bins' array is empty"));
  return WhichParams{std::move(names)};
}

Task<CommandResult> which(std::shared_ptr<SystemDomain> domain, WhichParams params, Invocation) {
  const auto& platform = domain->platform;
  const auto& names = params.bins;
  nlohmann::json paths = nlohmann::json::object();
  for (const auto& name : names) {
    auto op = resolve_command_name(platform, name);
    auto found = co_await std::move(op);
    paths[name] =
        found ? nlohmann::json(platform::utf8_lossy(found->string())) : nlohmann::json(nullptr);
  }
  nlohmann::json out;
  out["bins"] = names;
  out["paths"] = std::move(paths);
  co_return out;
}

Task<bool> app_bundle_installed(std::shared_ptr<platform::NodePlatform> platform,
                                std::string bundle_identifier) {
  const auto mdfind = platform::find_in_path("mdfind");
  if (!mdfind) co_return false;
  auto run = platform->spawn_command(mdfind->string(),
                                     {"kMDItemCFBundleIdentifier == '" + bundle_identifier + "'"},
                                     std::nullopt, std::nullopt, kMdfindTimeoutMs);
  auto output = co_await std::move(run);
  co_return output && !output->timed_out && output->exit_code == 0 && !output->stdout_text.empty();
}

std::optional<std::size_t> volume_for_home(const std::vector<MountedVolume>& volumes,
                                           const fs::path& home) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    const fs::path mount(volumes[i].mount_point);
    auto m = mount.begin();
    auto h = home.begin();
    bool prefix = true;
    for (; m != mount.end(); ++m, ++h) {
      if (m->empty()) continue;  // a trailing separator
      if (h == home.end() || *m != *h) {
        prefix = false;
        break;
      }
    }
    if (!prefix) continue;
    if (!best || volumes[i].mount_point.size() > volumes[*best].mount_point.size()) best = i;
  }
  return best;
}

Task<CommandResult> environment_summary(std::shared_ptr<SystemDomain> domain, NoParams,
                                        Invocation) {
  const auto platform = domain->platform;
  nlohmann::json out;
  // The system this process really runs on, as the gateway's user agent names it: an agent
  // told another system would run the wrong commands.
  out["os"] = os_name();
  out["arch"] = arch_name();
  const auto home = platform::home_directory();
  const std::string home_text = home ? home->string() : std::string();
  out["home"] = platform::utf8_lossy(home_text);
  const char* shell = std::getenv("SHELL");
  out["shell"] =
      shell && pelto::encoding::is_valid_utf8(shell) ? std::string(shell) : std::string();

  std::vector<Task<std::optional<std::string>>> probes;
  for (const auto& name : env_tool_names()) probes.push_back(probe_tool(platform, name));
  auto tools_op = pelto::async::join_all(std::move(probes));
  auto tool_paths = co_await std::move(tools_op);
  nlohmann::json tools = nlohmann::json::object();
  for (std::size_t i = 0; i < tool_paths.size(); ++i) {
    tools[env_tool_names()[i]] =
        tool_paths[i] ? nlohmann::json(*tool_paths[i]) : nlohmann::json(nullptr);
  }
  out["tools"] = std::move(tools);

  std::vector<Task<bool>> office;
  for (const auto& app : kOfficeApps) office.push_back(app_bundle_installed(platform, app.bundle));
  auto office_op = pelto::async::join_all(std::move(office));
  auto installed = co_await std::move(office_op);
  nlohmann::json apps = nlohmann::json::object();
  for (std::size_t i = 0; i < installed.size(); ++i) apps[kOfficeApps[i].key] = installed[i];
  out["officeApps"] = std::move(apps);

  out["diskAvailableBytes"] = nullptr;
  if (!home_text.empty()) {
    // Only the chosen volume is queried: a status call on an unrelated network mount may hang.
    auto lookup = pelto::async::run_blocking([home_text]() -> std::optional<std::uint64_t> {
      auto volumes = mounted_volumes();
      auto chosen = volume_for_home(volumes, home_text);
      if (!chosen) return std::nullopt;
      return available_bytes(volumes[*chosen].mount_point);
    });
    auto bytes = co_await std::move(lookup);
    if (bytes) out["diskAvailableBytes"] = *bytes;
  }
  co_return out;
}

}  // namespace pelto::node_runtime::system
