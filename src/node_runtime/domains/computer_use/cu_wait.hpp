#pragma once
// cu_wait: waits for the screen to reach a state. With a query it asks the finder every 250 ms
// until the element is there; in a settle mode it captures every 200 ms until two equal
// screenshots lie the stable period apart; otherwise it waits out the time. Every wait is on
// the domain's clock and ends with the invocation's cancellation.

#include <memory>
#include <nlohmann/json.hpp>

#include "common/async/task.hpp"
#include "node_runtime/domains/computer_use/cu_handler.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::uint64_t kWaitDefaultMs = 1'000;
inline constexpr std::uint64_t kWaitMaxMs = 30'000;
inline constexpr std::uint64_t kStableDefaultMs = 600;

pelto::async::Task<NodeResult<nlohmann::json>> cu_wait(std::shared_ptr<CuDomain> domain,
                                                       nlohmann::json params);

}  // namespace pelto::node_runtime::computer_use
