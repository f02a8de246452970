#pragma once
// The screen command domain: a screenshot as Base64 PNG scaled to a maximum width, a
// short recording as Base64 video, and whether the recording tool is installed. Capturing
// is the platform layer's; this domain reads the parameters and shapes the answers.

#include <memory>

#include "node_runtime/domain_factory.hpp"
#include "node_runtime/invoke/command_table.hpp"
#include "node_runtime/platform/node_platform.hpp"
#include "platform/desktop/faces/permissions.hpp"

namespace pelto::node_runtime::screen {

struct ScreenDomain {
  std::shared_ptr<platform::NodePlatform> platform;
  // Asked before every capture: without the Screen Recording permission the system hands
  // out no screen, so a capture is refused instead of taken.
  std::shared_ptr<desktop::Permissions> permissions;
};

const CommandTable<ScreenDomain>& screen_table();

std::shared_ptr<const DomainFactory> screen_domain(
    std::shared_ptr<desktop::Permissions> permissions);

}  // namespace pelto::node_runtime::screen
