#pragma once
// The command domains of the node runtime, in registration order.

#include <memory>

#include "node_runtime/domain_factory.hpp"
#include "platform/desktop/desktop_services.hpp"

namespace pelto::node_runtime::workspace {
class WorkspaceState;
}

namespace pelto::node_runtime {

// What the domains keep for the whole process; each left null is built afresh.
struct DomainSetOptions {
  std::shared_ptr<workspace::WorkspaceState> workspace;
  // The notifications, pasteboard and permissions the domains act through.
  pelto::desktop::DesktopServices desktop = pelto::desktop::desktop_services();
  // What computer use reads screenshots' texts with.
  std::shared_ptr<pelto::desktop::TextRecognizer> text_recognizer =
      pelto::desktop::text_recognizer();
};

DomainSet domain_set(DomainSetOptions options = {});

}  // namespace pelto::node_runtime
