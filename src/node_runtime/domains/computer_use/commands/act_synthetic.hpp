#pragma once
// An act carried out without accessibility: at observation-bound coordinates, after the target
// application is brought to the front, by the synthetic step its act names, and followed by a
// screenshot. Keyboard work runs on the main thread within 10 s. Every input task checks that
// what it is about to touch belongs to an application the gate approved.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/async/task.hpp"
#include "node_runtime/domains/computer_use/commands/domain_state.hpp"
#include "node_runtime/domains/computer_use/gate/gate.hpp"
#include "node_runtime/domains/computer_use/input/tasks.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::chrono::seconds kKeyboardLimit{10};
inline constexpr std::chrono::milliseconds kActivationSettle{120};
inline constexpr std::chrono::milliseconds kKeyboardSettle{120};

// Posts `work` to the main thread with a waiter's sending end and waits at most `limit` on the
// domain's clock for its answer; the DELIVERY_UNCERTAIN texts when it is late or lost.
pelto::async::Task<NodeResult<nlohmann::json>> keyboard_on_main(
    std::shared_ptr<CuDomain> domain, std::function<void(KeyboardWaiter::Sender)> work,
    std::chrono::milliseconds limit = kKeyboardLimit);

// The act the gate approved and the synthetic refusal let through; its answer names the path
// it took and, for a click or typed text, why accessibility fell short (`semantic_error`).
// `start` is when the act began, for its timing line.
pelto::async::Task<NodeResult<nlohmann::json>> act_synthetically(
    std::shared_ptr<CuDomain> domain, const CuAction& action, const CuTargets& approved,
    std::optional<std::string> semantic_error, std::chrono::nanoseconds start);

}  // namespace pelto::node_runtime::computer_use
