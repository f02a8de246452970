#pragma once
// Running one program directly (no shell, no /usr/bin/env) in its own process group,
// with its output captured and bounded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "node_runtime/platform/node_platform.hpp"

namespace pelto::node_runtime::platform {

struct ChildSpec {
  std::string program;  // an absolute or relative path, started as it is
  std::string name;     // how messages name the program; `program` when empty
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  Environment env;  // the child's whole environment
  std::uint64_t timeout_ms = 0;
  std::size_t output_limit = 0;
  std::chrono::milliseconds drain_after_exit{0};
};

// Standard input is /dev/null. Cancelling the awaiting coroutine kills the group.
pelto::async::Task<NodeResult<CommandOutput>> run_child(ChildSpec spec);

}  // namespace pelto::node_runtime::platform
