#pragma once
// The record of one acting step (cu_act, cu_launch_app): the event every page gets, in its
// declared member order, and the line of the private computer-use audit file, in key order,
// without the screenshot and with the typed text of the description replaced by its length.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "node_runtime/domains/computer_use/gate/action.hpp"
#include "node_runtime/invoke/audit_log.hpp"
#include "node_runtime/invoke/command_handler.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::string_view kStepEvent = "node-runtime:computer-use-step";
inline constexpr std::string_view kAuditFolder = "computer-use-audit";

struct CuStep {
  std::uint32_t step = 0;
  std::string command;  // the full command name
  std::string action;   // the command without its "cu_"
  std::uint64_t duration_ms = 0;
  // Whether the gate let the command through without asking the user.
  std::optional<bool> auto_approved;
  // The action as the user was shown it, and the point it aimed at.
  std::string description;
  std::optional<std::pair<double, double>> point;
};

// The step event's payload for the step, what its request named and the command's result.
nlohmann::ordered_json cu_step_event(const CuStep& step, const StepNotes& notes,
                                     const CommandResult& result);

// `type "<text>"` and `set_value "<text>"` as `type "<redacted N chars>"`, N the characters
// up to the next double quote (with those a cut text's "… (M more characters)" stands for);
// any other description unchanged.
std::string redact_typed_text(std::string_view description);

// The audit line of a step event, without its line feed.
std::string cu_audit_line(const nlohmann::ordered_json& event);

// "computer-use-audit/audit-<local date>.jsonl" under `data_dir`.
std::filesystem::path cu_audit_file(const std::filesystem::path& data_dir,
                                    WallClock::time_point now);

// Blocking: appends the line and its line feed to the day's file, the folder opened beneath the
// data folder without following a link (refused when another user's, 0700, tightened when it
// exists) and the file 0600 (a looser one tightened, never through a link); the error text when
// it could not.
std::optional<std::string> append_cu_audit_line(const std::filesystem::path& data_dir,
                                                WallClock::time_point now, std::string_view line);

// Lets a failing audit file be warned about at most once a minute.
class CuAuditWarnings {
 public:
  static constexpr std::chrono::minutes kEvery{1};
  bool should_warn(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace pelto::node_runtime::computer_use
