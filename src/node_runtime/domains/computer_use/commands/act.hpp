#pragma once
// cu_act: one grounded action on the user's desktop. An element named by its accessibility path
// is acted on through the automation library first; when that is not possible, or fails short of
// an uncertain delivery, the action is judged for synthetic input and carried out that way
// (act_synthetic.hpp).

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/async/task.hpp"
#include "node_runtime/domains/computer_use/commands/act_synthetic.hpp"
#include "node_runtime/domains/computer_use/commands/domain_state.hpp"
#include "node_runtime/domains/computer_use/gate/gate.hpp"

namespace pelto::node_runtime::computer_use {

// Carries out the record; `approved` is what the gate decided on.
pelto::async::Task<NodeResult<nlohmann::json>> cu_act(std::shared_ptr<CuDomain> domain,
                                                      CuAction action, CuTargets approved);

}  // namespace pelto::node_runtime::computer_use
