#pragma once
// The clipboard command domain: text read and written and the image read as Base64 PNG,
// each after the user's approval, and whether an image is there, without one. Clipboard
// work runs on the blocking pool, one handle per call.

#include <memory>

#include "node_runtime/approval_service.hpp"
#include "node_runtime/domain_factory.hpp"
#include "node_runtime/invoke/command_table.hpp"
#include "platform/desktop/system/pasteboard.hpp"

namespace pelto::node_runtime::clipboard {

struct ClipboardDomain {
  std::shared_ptr<desktop::Pasteboard> pasteboard;
};

const CommandTable<ClipboardDomain>& clipboard_table();

std::shared_ptr<const DomainFactory> clipboard_domain(
    std::shared_ptr<desktop::Pasteboard> pasteboard);

}  // namespace pelto::node_runtime::clipboard
