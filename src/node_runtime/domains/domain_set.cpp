#include "node_runtime/domains/domain_set.hpp"

#include "node_runtime/domains/browser_bridge/browser_bridge_domain.hpp"
#include "node_runtime/domains/browser_runtime/browser_runtime_domain.hpp"
#include "node_runtime/domains/canvas/canvas_domain.hpp"
#include "node_runtime/domains/clipboard/clipboard_domain.hpp"
#include "node_runtime/domains/computer_use/computer_use_domain.hpp"
#include "node_runtime/domains/filesystem/filesystem_domain.hpp"
#include "node_runtime/domains/process/process_domain.hpp"
#include "node_runtime/domains/screen/screen_domain.hpp"
#include "node_runtime/domains/sysinfo/sysinfo_domain.hpp"
#include "node_runtime/domains/system/system_domain.hpp"
#include "node_runtime/domains/transfer/transfer_domain.hpp"
#include "node_runtime/domains/workspace/workspace_domain.hpp"

namespace pelto::node_runtime {

DomainSet domain_set(DomainSetOptions options) {
  auto workspace_state = options.workspace ? std::move(options.workspace)
                                           : std::make_shared<workspace::WorkspaceState>();
  return {
      system::system_domain(options.desktop.notifications),
      transfer::transfer_domain(),
      browser_bridge::browser_bridge_domain(),
      canvas::canvas_domain(),
      screen::screen_domain(options.desktop.permissions),
      filesystem::filesystem_domain(),
      workspace::workspace_domain(std::move(workspace_state)),
      clipboard::clipboard_domain(options.desktop.pasteboard),
      sysinfo::sysinfo_domain(),
      process::process_domain(),
      browser_runtime::browser_runtime_domain(),
      computer_use::computer_use_domain(std::move(options.text_recognizer)),
  };
}

}  // namespace pelto::node_runtime
