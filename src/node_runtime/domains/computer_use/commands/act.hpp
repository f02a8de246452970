#pragma once
// cu_act: one grounded action on the user's desktop. An element named by its accessibility path
// is acted on through the automation library first; when that is not possible, or fails short of
// an uncertain delivery, the action falls back to synthetic input at observation-bound
// coordinates after the target application is brought to the front, and a screenshot follows.
// Keyboard work runs on the main thread within 10 s. Every input task checks that what it is
// about to touch belongs to an application the gate approved.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/async/task.hpp"
#include "node_runtime/domains/computer_use/commands/domain_state.hpp"
#include "node_runtime/domains/computer_use/gate/gate.hpp"
#include "node_runtime/domains/computer_use/input/tasks.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::chrono::seconds kKeyboardLimit{10};
inline constexpr std::chrono::milliseconds kActivationSettle{120};
inline constexpr std::chrono::milliseconds kKeyboardSettle{120};

// Carries out the record; `approved` is what the gate decided on.
pelto::async::Task<NodeResult<nlohmann::json>> cu_act(std::shared_ptr<CuDomain> domain,
                                                      CuAction action, CuTargets approved);

// Posts `work` to the main thread with a waiter's sending end and waits at most `limit` on the
// domain's clock for its answer; the DELIVERY_UNCERTAIN texts when it is late or lost.
pelto::async::Task<NodeResult<nlohmann::json>> keyboard_on_main(
    std::shared_ptr<CuDomain> domain, std::function<void(KeyboardWaiter::Sender)> work,
    std::chrono::milliseconds limit = kKeyboardLimit);

}  // namespace pelto::node_runtime::computer_use
