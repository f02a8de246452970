#include "tendril/macos/system/launch/launch_application.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/bridge/tendril_bridge.hpp"
#include "tendril/macos/system/app/app_inventory.hpp"
#include "tendril/macos/system/app/cocoa_runtime.hpp"
#include "tendril/macos/system/app/workspace_snapshot.hpp"
#include "tendril/macos/system/launch/launch_completion.hpp"
#include "tendril/macos/system/process/launch_checks.hpp"
#include "tendril/macos/system/process/process_identity.hpp"
#include "tendril/macos/system/window/window_inventory.hpp"

namespace tendril::macos {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxLaunchEntries = 256;
constexpr std::uint64_t kMaxLaunchBytes = 1'048'576;
constexpr Duration kLaunchGrace{0, 500'000'000};
constexpr auto kFirstBackoff = std::chrono::milliseconds(25);
constexpr auto kMaxBackoff = std::chrono::milliseconds(250);

bool is_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F, in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool identifier_is_valid(std::string_view id) {
  if (id.empty() || id.find("..") != std::string_view::npos ||
      id.find('/') != std::string_view::npos || is_control(id))
    return false;
  if (!is_bundle_identifier_form(id)) return true;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

AdapterError invalid(std::string_view message) {
  return not_delivered(adapter_error(ErrorCode::InvalidArgs, message));
}

AdapterError deadline_error_for(const Deadline& launch, std::string_view identifier) {
  return not_delivered(
      with_details(deadline_exceeded_error(launch), json{{"app_name", std::string(identifier)}}));
}

// The running instances the identifier names, captured until two captures agree.
AdapterResult<std::vector<AppRecord>> running_instances(const Platform& p,
                                                        std::string_view identifier,
                                                        Instant until) {
  const std::optional<std::string> name{std::string(identifier)};
  auto stable =
      stable_app_inventory(p.processes, until, false, [&]() -> AdapterResult<InventoryCapture> {
        auto ws = list_workspace_applications(p, name, {}, until);
        if (!ws) return std::unexpected(std::move(ws.error()));
        if (ws->records.empty()) {
          if (auto e = skipped_records_error(ws->skipped)) return std::unexpected(std::move(*e));
        }
        return InventoryCapture{std::move(ws->records), std::move(ws->skipped)};
      });
  if (!stable) return std::unexpected(not_delivered(std::move(stable.error())));
  return std::move(stable->capture.records);
}

AdapterError ambiguous_launch_error(const std::vector<AppRecord>& records) {
  std::vector<std::int32_t> pids;
  for (const auto& r : records) pids.push_back(r.pid);
  return not_delivered(with_error_cause(
      with_details(adapter_error(ErrorCode::AmbiguousTarget,
                                 "More than one application instance matches the launch target"),
                   json{{"candidate_pids", pids}}),
      fmt::format("{} running instances match (pids [{}]); this command selects a process by "
                  "name and has no pid or instance flag to disambiguate",
                  pids.size(), fmt::join(pids, ", "))));
}

struct Expected {
  std::int32_t pid = 0;
  std::string token;
};

// The workspace's answer is the instance the path expects: the running one when attaching,
// and none of those that ran before when a fresh one was asked for. An instance is its pid
// with its token: the token alone is a start time, which two processes can share.
AdapterResult<void> check_launched_identity(const LaunchedProcess& answer,
                                            const std::optional<Expected>& expected,
                                            const std::vector<Expected>& earlier) {
  if (expected) {
    if (answer.pid == expected->pid && answer.token == expected->token) return {};
    return std::unexpected(delivered_unverified(with_details(
        adapter_error(ErrorCode::AppUnresponsive,
                      "NSWorkspace returned a different application while attaching"),
        json{{"expected_pid", expected->pid}, {"returned_pid", answer.pid}, {"complete", false}})));
  }
  if (std::none_of(earlier.begin(), earlier.end(), [&](const Expected& e) {
        return e.pid == answer.pid && e.token == answer.token;
      }))
    return {};
  return std::unexpected(delivered_unverified(with_details(
      adapter_error(ErrorCode::AppUnresponsive,
                    "NSWorkspace reused an existing application during an exact fresh launch"),
      json{{"returned_pid", answer.pid}, {"complete", false}})));
}

AdapterResult<std::string> launch_request_text(std::string_view identifier,
                                               const LaunchOptions& options) {
  try {
    return json{{"identifier", std::string(identifier)},
                {"bundle_id", is_bundle_identifier_form(identifier)},
                {"arguments", options.arguments},
                {"environment", options.environment},
                {"activates", options.activates},
                {"prompts", false},
                {"substitution", false},
                {"new_instance", !options.reuse_existing}}
        .dump();
  } catch (const json::exception& e) {
    return std::unexpected(not_delivered(
        adapter_error(ErrorCode::Internal, std::string("Encode launch request: ") + e.what())));
  }
}

// Asks the workspace and checks whom it answered with.
AdapterResult<LaunchedProcess> open_through_workspace(const Platform& p,
                                                      std::string_view identifier,
                                                      const LaunchOptions& options,
                                                      const Deadline& launch,
                                                      const std::optional<Expected>& expected,
                                                      const std::vector<Expected>& earlier) {
  if (deadline_is_expired(launch))
    return std::unexpected(not_delivered(deadline_exceeded_error(launch)));
  if (auto ok = ensure_cocoa_runtime(); !ok)
    return std::unexpected(not_delivered(std::move(ok.error())));
  auto request = launch_request_text(identifier, options);
  if (!request) return std::unexpected(std::move(request.error()));
  if (deadline_is_expired(launch))
    return std::unexpected(not_delivered(deadline_exceeded_error(launch)));
  auto answer = open_and_wait(p.processes, *request, launch);
  if (!answer) return answer;
  if (auto ok = check_launched_identity(*answer, expected, earlier); !ok)
    return std::unexpected(std::move(ok.error()));
  return answer;
}

}  // namespace

bool is_bundle_identifier_form(std::string_view identifier) {
  return identifier.find('.') != std::string_view::npos && !identifier.ends_with(".app") &&
         identifier.find(' ') == std::string_view::npos;
}

AdapterResult<void> validate_launch_request(std::string_view identifier,
                                            const LaunchOptions& options) {
  if (!identifier_is_valid(identifier)) {
    return std::unexpected(not_delivered(with_details(
        with_suggestion(adapter_error(ErrorCode::InvalidArgs,
                                      "Invalid app identifier: use a bare app name or bundle "
                                      "identifier"),
                        "Use an app name like 'Safari' or bundle ID like 'com.apple.Safari'."),
        json{{"app_name", std::string(identifier)}})));
  }
  if (options.working_directory) {
    return std::unexpected(not_delivered(with_suggestion(
        adapter_error(ErrorCode::ActionNotSupported,
                      "macOS Launch Services does not support an exact launch working directory"),
        "Remove --cwd, or start the app through a dedicated launcher script")));
  }
  if (options.arguments.size() > kMaxLaunchEntries ||
      options.environment.size() > kMaxLaunchEntries)
    return std::unexpected(
        invalid("Launch argument or environment entry count exceeds the supported limit"));
  std::uint64_t bytes = 0;
  bool overflow = false;
  const auto add = [&](const std::string& text) {
    overflow = overflow || __builtin_add_overflow(bytes, text.size(), &bytes);
  };
  for (const auto& a : options.arguments) add(a);
  for (const auto& [name, value] : options.environment) {
    add(name);
    add(value);
  }
  if (overflow) return std::unexpected(invalid("Launch options are too large"));
  if (bytes > kMaxLaunchBytes)
    return std::unexpected(invalid("Launch argument and environment data exceeds one MiB"));
  return {};
}

AdapterResult<std::optional<WindowRecord>> wait_for_first_window(
    const Platform& p, std::int32_t pid, std::string_view token, std::uint64_t timeout_ms,
    bool activates, const Deadline& launch) {
  std::optional<AdapterError> remembered;
  std::optional<Instant> grace;
  std::chrono::nanoseconds backoff = kFirstBackoff;
  while (true) {
    auto window = launched_app_window(p, pid, token, launch);
    if (window && *window) return window;
    if (window) {
      remembered.reset();
    } else if (window.error().code == ErrorCode::AmbiguousTarget || deadline_is_expired(launch)) {
      // Several windows with none focused, or a lookup cut short by the deadline: no single
      // window yet. Failing here would lose the launched instance to a caller who might then
      // start a second one.
      remembered.reset();
    } else if (window.error().code == ErrorCode::Timeout ||
               window.error().code == ErrorCode::AppUnresponsive) {
      remembered = std::move(window.error());
    } else {
      return std::unexpected(std::move(window.error()));
    }
    if (timeout_ms == 0) break;
    if (!activates && grace && monotonic_now() >= *grace) break;
    if (!grace) {
      const std::int32_t finished = tendril_app_finished_launching(pid);
      if (finished == -1) {
        auto live = check_process_instance_token(p.processes, pid, token);
        if (!live) return std::unexpected(std::move(live.error()));
        if (!*live) {
          return std::unexpected(with_details(
              with_suggestion(adapter_error(ErrorCode::AppUnresponsive,
                                            "Launched application exited before it presented a "
                                            "window"),
                              "Check the application's own launch requirements, then retry."),
              json{{"pid", pid}, {"complete", false}}));
        }
      }
      if (finished != 0) grace = checked_add(monotonic_now(), kLaunchGrace);
    }
    const Duration left = deadline_remaining(launch);
    if (left == Duration{}) break;
    sleep_for(std::min(left, Duration{0, static_cast<std::uint32_t>(backoff.count())}));
    backoff = std::min<std::chrono::nanoseconds>(backoff * 3 / 2, kMaxBackoff);
  }
  if (remembered) return std::unexpected(std::move(*remembered));
  return std::optional<WindowRecord>{};
}

AdapterResult<LaunchedApplication> launch_application(const Platform& p,
                                                      std::string_view identifier,
                                                      const LaunchOptions& options, Deadline d) {
  if (auto ok = validate_launch_request(identifier, options); !ok)
    return std::unexpected(std::move(ok.error()));
  const Deadline launch =
      options.timeout_ms > 0 ? deadline_capped(d, Duration::from_ms(options.timeout_ms)) : d;
  if (deadline_is_expired(launch)) return std::unexpected(deadline_error_for(launch, identifier));
  auto until = launch_deadline_instant(launch);
  if (!until) return std::unexpected(not_delivered(std::move(until.error())));

  auto running = running_instances(p, identifier, *until);
  if (!running) return std::unexpected(std::move(running.error()));
  std::optional<Expected> expected;
  std::vector<Expected> earlier;
  if (!options.reuse_existing) {
    for (const AppRecord& record : *running) {
      auto token = require_process_instance_token(record);
      if (!token) return std::unexpected(not_delivered(std::move(token.error())));
      earlier.push_back({record.pid, std::move(*token)});
    }
  } else if (running->size() > 1) {
    return std::unexpected(ambiguous_launch_error(*running));
  } else if (running->size() == 1) {
    const AppRecord& record = running->front();
    auto token = require_process_instance_token(record);
    if (!token) return std::unexpected(not_delivered(std::move(token.error())));
    auto pid = pid_to_i32(static_cast<std::uint32_t>(record.pid));
    if (!pid) return std::unexpected(not_delivered(std::move(pid.error())));
    if (!options.activates) {
      // The one running instance is the answer; the workspace need not be asked.
      auto window = launched_app_window(p, *pid, *token, launch);
      if (!window) return std::unexpected(not_delivered(std::move(window.error())));
      return launch_window_result(p, std::move(*window), record.name, std::move(*token),
                                  static_cast<std::uint32_t>(*pid));
    }
    expected = Expected{*pid, std::move(*token)};
  }

  auto answer = open_through_workspace(p, identifier, options, launch, expected, earlier);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto window = wait_for_first_window(p, answer->pid, answer->token, options.timeout_ms,
                                      options.activates, launch);
  if (!window) return std::unexpected(delivered_unverified(std::move(window.error())));
  if (answer->pid < 0) {
    return std::unexpected(delivered_unverified(
        adapter_error(ErrorCode::Internal, "Launched process identifier is out of range")));
  }
  std::string name = *window ? (*window)->app_name : std::string(identifier);
  return launch_window_result(p, std::move(*window), std::move(name), std::move(answer->token),
                              static_cast<std::uint32_t>(answer->pid));
}

}  // namespace tendril::macos
