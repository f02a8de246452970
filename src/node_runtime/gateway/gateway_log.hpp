#pragma once
// The one log target of the gateway connection's files.

#include <memory>

#include "common/log/log.hpp"

namespace pelto::node_runtime {

inline std::shared_ptr<spdlog::logger> gateway_logger() {
  return pelto::log::get("node_runtime::gateway");
}

}  // namespace pelto::node_runtime
