#include "tendril/core/trace/artifacts.hpp"

#include <fmt/format.h>

#include <atomic>

#include "tendril/core/session/state_root.hpp"

namespace tendril {

using nlohmann::json;

namespace {

std::atomic<std::uint32_t> g_next_screenshot{0};

bool capture_enabled(const CommandContext& context) {
  return context.capture_artifacts && trace_capture_enabled(context.trace);
}

std::unexpected<std::string> skip(std::string_view reason) {
  return std::unexpected(std::string(reason));
}

// "screenshot_<phase>" for a stored shot, "skipped_<phase>" for a reason other than "disabled".
void add_outcome(json& fields, std::string_view phase, const ScreenshotOutcome& outcome) {
  if (outcome) {
    fields[fmt::format("screenshot_{}", phase)] = *outcome;
  } else if (outcome.error() != kDisabledSkip) {
    fields[fmt::format("skipped_{}", phase)] = outcome.error();
  }
}

}  // namespace

ScreenshotOutcome capture_trace_screenshot(const CommandContext& context,
                                           const SystemAdapter& adapter, const RefEntry& entry,
                                           std::string_view phase, const Deadline& deadline) {
  if (!capture_enabled(context)) return skip(kDisabledSkip);
  if (deadline_remaining(deadline) == Duration{}) return skip("deadline");
  if (!entry.source_window_id || entry.source_window_id->empty()) {
    return skip("exact_target_unavailable");
  }
  const auto process = clone_process_target(entry.pid, entry.process_instance);
  if (!process) return skip("exact_target_unavailable");
  if (!context.session_id) return skip("no_session");
  const auto session = session_dir(context.session_id);
  if (!session) return skip("no_session");
  const auto trace_dir = *session / "trace";
  const auto screens = trace_dir / "screens";
  if (auto made = ensure_trace_dir(screens); !made) {
    return skip("dir: " + automation_error_text(made.error()));
  }
  WindowRecord window;
  window.id = *entry.source_window_id;
  window.title = entry.source_window_title.value_or(std::string());
  window.app_name = entry.source_app.value_or(std::string());
  window.pid = static_cast<std::int32_t>(process->pid);
  window.process_instance = process->instance;
  auto image = adapter.screenshot(WindowShotTarget{std::move(window)}, deadline);
  if (!image) return skip(fmt::format("adapter: {}", error_code_of(image.error())));
  const std::uint32_t n = g_next_screenshot.fetch_add(1, std::memory_order_relaxed);
  const auto file = screens / fmt::format("{}-{}-{}-{}.png", entry.pid, proc_start_ms(), n, phase);
  if (auto refused = reserve_screenshot_budget(trace_dir, file, image->png, deadline)) {
    return skip(*refused);
  }
  return artifact_relative_path(trace_dir, file);
}

void record_action_artifacts(const CommandContext& context, const SystemAdapter& adapter,
                             const RefEntry& entry, std::string_view ref,
                             const Deadline& command_deadline, const ScreenshotOutcome& pre) {
  const ScreenshotOutcome post = capture_trace_screenshot(
      context, adapter, entry, "post", deadline_capped(command_deadline, Duration::from_ms(1000)));
  if (!capture_enabled(context)) return;
  json fields{{"ref", ref}};
  if (!pre && !post && pre.error() == post.error() && pre.error() != kDisabledSkip) {
    fields["skipped"] = pre.error();
  } else {
    add_outcome(fields, "pre", pre);
    add_outcome(fields, "post", post);
  }
  (void)emit_trace_event(context, "action.artifacts", std::move(fields));
}

}  // namespace tendril
