#pragma once
// Where programs are (system.which), and what kind of machine this is (system.env).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "node_runtime/domains/system/system_domain.hpp"
#include "node_runtime/invoke/command_table.hpp"
#include "node_runtime/platform/node_platform.hpp"

namespace pelto::node_runtime::system {

// A name with "/" or a backslash is a path that must exist; any other name is looked up
// by the platform.
pelto::async::Task<NodeResult<std::filesystem::path>> resolve_command_name(
    std::shared_ptr<platform::NodePlatform> platform, std::string name);

struct WhichParams {
  std::vector<std::string> bins;
};
NodeResult<WhichParams> parse_which(const MethodParams& params);
pelto::async::Task<CommandResult> which(std::shared_ptr<SystemDomain> domain, WhichParams params,
                                        Invocation call);
pelto::async::Task<CommandResult> environment_summary(std::shared_ptr<SystemDomain> domain,
                                                      NoParams params, Invocation call);

// The tools and office applications system.env reports on, in order.
const std::vector<std::string>& env_tool_names();

// Whether Spotlight knows an application bundle with this identifier.
pelto::async::Task<bool> app_bundle_installed(std::shared_ptr<platform::NodePlatform> platform,
                                              std::string bundle_identifier);

struct MountedVolume {
  std::string mount_point;
  std::optional<std::uint64_t> available_bytes;  // read only for the chosen volume
};
// The volume holding `home`: the longest mount point that is a leading part of it by
// components; the earlier one of two equally long. Nothing when none qualifies.
std::optional<std::size_t> volume_for_home(const std::vector<MountedVolume>& volumes,
                                           const std::filesystem::path& home);

}  // namespace pelto::node_runtime::system
