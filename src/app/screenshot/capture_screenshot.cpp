#include "app/screenshot/capture_screenshot.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include "app/screenshot/monitor_capture.hpp"
#include "common/async/blocking.hpp"
#include "common/async/deadline.hpp"
#include "common/async/posted.hpp"
#include "common/async/reply_slot.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "platform/desktop/scene/capture.hpp"
#include "platform/desktop/scene/scene.hpp"

namespace pelto::app::screenshot {

namespace fw = pelto::framework;
using pelto::async::Clock;

namespace {

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("app::screenshot"); }

std::vector<std::string> overlay_labels(std::size_t count) {
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < count; ++i)
    labels.push_back(overlay_label(static_cast<std::uint32_t>(i)));
  return labels;
}

// The waiting end of the completion channel; when the sender goes without sending, the
// waiting command sees it dropped.
struct Completion {
  pelto::async::ReplySlot<std::optional<std::string>> slot;
  ~Completion() { slot.close(); }
};

std::int32_t rounded(double v) {
  const double r = std::round(v);  // halves away from zero
  if (!(r > std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (!(r < std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

// Both the active-monitor choice and the overlay placement use this one rounded origin, so
// float error cannot put an overlay a pixel off its monitor.
fw::PhysicalPosition physical_origin(const MonitorCapture& m) {
  return {rounded(m.scale_factor * m.logical_origin_x),
          rounded(m.scale_factor * m.logical_origin_y)};
}

std::string seconds_text(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000);
  return fmt::format("{:.3f}", static_cast<double>(bound.count()) / 1000.0);
}

}  // namespace

framework::Result<MonitorList> capture_desktop_monitors() {
  auto scene = desktop::current_scene();
  if (!scene) return std::unexpected("Failed to enumerate monitors: " + scene.error());
  return capture_all_monitors(
      *scene, [&](const desktop::Display& d) -> std::expected<desktop::CapturedImage, std::string> {
        return desktop::capture_display(*scene, d);
      });
}

std::vector<fw::Monitor> desktop_monitors() {
  std::vector<fw::Monitor> out;
  auto scene = desktop::current_scene();
  if (!scene) return out;
  for (const auto& d : scene->displays) {
    const double scale = d.scale > 0 ? d.scale : 1.0;
    out.push_back(
        fw::Monitor{"Display " + std::to_string(d.id),
                    {rounded(d.bounds.x * scale), rounded(d.bounds.y * scale)},
                    {static_cast<std::uint32_t>(std::max(0, rounded(d.bounds.width * scale))),
                     static_cast<std::uint32_t>(std::max(0, rounded(d.bounds.height * scale)))},
                    scale});
  }
  return out;
}

std::uint32_t nearest_monitor(const MonitorList& monitors, fw::PhysicalPosition reference) {
  std::uint32_t best = 0;
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto origin = physical_origin(*monitors[i]);
    const std::int64_t distance = std::llabs(std::int64_t{origin.x} - reference.x) +
                                  std::llabs(std::int64_t{origin.y} - reference.y);
    if (distance < best_distance) {
      best_distance = distance;
      best = static_cast<std::uint32_t>(i);
    }
  }
  return best;
}

void finish_pending_selection(SelectionState& state, std::optional<std::string> result) {
  std::optional<CompletionSender> sender;
  {
    std::lock_guard guard(state.lock);
    if (!state.pending) return;
    sender = std::move(state.pending->sender);
    state.pending.reset();
  }
  if (sender && *sender) (*sender)(std::move(result));
}

void cancel_selection_by_id(SelectionState& state, std::string_view request_id) {
  std::optional<CompletionSender> sender;
  {
    std::lock_guard guard(state.lock);
    if (!state.pending || state.pending->request_id != request_id) return;
    sender = std::move(state.pending->sender);
    state.pending.reset();
  }
  if (sender && *sender) (*sender)(std::nullopt);
}

void destroy_selection_windows(fw::App& app, const std::vector<std::string>& labels) {
  for (const auto& label : labels) {
    if (auto window = app.window(label)) (void)window->destroy();
  }
}

namespace {

// Window work is the main thread's: the capture's task hands it there and waits for it.
template <class F>
pelto::async::Task<std::optional<std::invoke_result_t<F&>>> on_main(fw::App& app, F work) {
  auto post = [&app](std::function<void()> task) { return app.run_on_main(std::move(task)); };
  auto run = pelto::async::run_posted(post, std::move(work));
  co_return co_await std::move(run);
}

pelto::async::Task<void> destroy_selection_windows_on_main(fw::App& app,
                                                           std::vector<std::string> labels) {
  auto destroy = on_main(app, [&app, labels = std::move(labels)] {
    destroy_selection_windows(app, labels);
    return true;
  });
  (void)co_await std::move(destroy);
}

}  // namespace

pelto::async::Task<framework::Result<std::string>> capture_screenshot(fw::App& app,
                                                                      std::string invoking_window,
                                                                      CaptureSettings settings,
                                                                      SelectionState& state) {
  // The slot is reserved before anything else, so a second capture started at the same time
  // finds it taken and can neither replace this one nor destroy its overlays.
  const std::string request_id = pelto::encoding::uuid_v4();
  auto completion = std::make_shared<Completion>();
  auto outcome = completion->slot;
  {
    std::lock_guard guard(state.lock);
    if (state.pending) {
      logger()->warn("capture_screenshot: another capture is already in progress");
      co_return std::string();
    }
    PendingSelection reserved;
    reserved.request_id = request_id;
    reserved.sender = [completion](std::optional<std::string> png) {
      completion->slot.set(std::move(png));
    };
    state.pending = std::move(reserved);
  }
  completion.reset();

  auto start = on_main(app, [&app, invoking_window] {
    destroy_selection_windows(app, overlay_labels(kMaxMonitors));
    fw::PhysicalPosition reference{0, 0};
    if (auto invoker = app.window(invoking_window)) {
      if (auto monitor = invoker->current_monitor(); monitor && *monitor)
        reference = (*monitor)->position;
    }
    return reference;
  });
  const auto started = co_await std::move(start);
  const fw::PhysicalPosition reference = started.value_or(fw::PhysicalPosition{0, 0});
  logger()->info("capture_screenshot: starting region selection");

  auto capture = settings.capture ? settings.capture : capture_desktop_monitors;
  framework::Result<MonitorList> captured = std::unexpected(std::string());
  std::string join_error;
  try {
    auto op = pelto::async::run_blocking(capture);
    captured = co_await std::move(op);
  } catch (const std::exception& e) {
    join_error = e.what();
  } catch (...) {
    join_error = "unknown exception";
  }
  if (!join_error.empty() || !captured || captured->empty()) {
    cancel_selection_by_id(state, request_id);
    if (!join_error.empty())
      co_return std::unexpected("Screenshot capture join failed: " + join_error);
    if (!captured) co_return std::unexpected(captured.error());
    co_return std::unexpected("No monitors available for screenshot capture");
  }
  auto monitors = std::move(*captured);
  if (monitors.size() > kMaxMonitors) monitors.resize(kMaxMonitors);

  const auto active = nearest_monitor(monitors, reference);
  const auto labels = overlay_labels(monitors.size());
  {
    std::lock_guard guard(state.lock);
    if (!state.pending || state.pending->request_id != request_id)
      co_return std::unexpected("Pending state went away");
    state.pending->monitors = monitors;
    state.pending->active_index = active;
  }

  // The overlays are built on the main thread; building the first may start the web view's
  // browser. The answer is when the active one was built, or why one could not be.
  auto build = on_main(
      app,
      [&app, &state, monitors, labels, request_id,
       active]() -> framework::Result<Clock::time_point> {
        Clock::time_point active_built{};
        for (std::uint32_t i = 0; i < monitors.size(); ++i) {
          const auto& m = *monitors[i];
          fw::WindowConfig config;
          config.label = labels[i];
          config.url = "/screenshot-selection?req=" + request_id + "&mon=" + std::to_string(i);
          config.title = "Screenshot";
          config.size = {m.logical_width, m.logical_height};
          config.position = fw::Position{m.logical_origin_x, m.logical_origin_y};
          config.resizable = false;
          config.minimizable = false;
          config.maximizable = false;
          config.decorations = false;
          config.transparent = true;
          config.always_on_top = true;
          config.visible = true;
          config.focused = i == active;
          config.engine_page = true;
          auto window = app.create_window(std::move(config));
          if (!window) {
            destroy_selection_windows(app, labels);
            return std::unexpected("Failed to create selection window " + labels[i] + ": " +
                                   window.error().message);
          }
          (void)(*window)->set_physical_position(physical_origin(m));
          (void)(*window)->set_physical_size({m.physical_width, m.physical_height});
          (*window)->on_window_event([&state, request_id](fw::Window&, fw::WindowEvent& event) {
            if (event.kind == fw::WindowEvent::Kind::CloseRequested ||
                event.kind == fw::WindowEvent::Kind::Destroyed)
              cancel_selection_by_id(state, request_id);
          });
          if (i == active) active_built = Clock::now();
        }
        return active_built;
      });
  auto built = co_await std::move(build);
  if (!built || !*built) {
    cancel_selection_by_id(state, request_id);
    if (!built) co_return std::unexpected(std::string("the main thread takes no more windows"));
    co_return std::unexpected(built->error());
  }
  std::optional<Clock::time_point> ready_deadline = **built + settings.ready_bound;

  const auto selection_deadline = Clock::now() + settings.selection_bound;
  std::optional<std::optional<std::string>> result;
  for (;;) {
    const bool ready_check = ready_deadline && *ready_deadline < selection_deadline;
    auto op = pelto::async::with_deadline_at(outcome.wait(),
                                             ready_check ? *ready_deadline : selection_deadline);
    auto waited = co_await std::move(op);
    if (waited) {
      result = std::move(*waited);
      break;
    }
    if (ready_check) {
      ready_deadline.reset();
      bool abort = false;
      {
        std::lock_guard guard(state.lock);
        abort = state.pending && state.pending->request_id == request_id &&
                !state.pending->overlay_ready;
      }
      if (abort) {
        logger()->warn("[screenshot] overlay did not signal ready in {}s, aborting capture",
                       seconds_text(settings.ready_bound));
        cancel_selection_by_id(state, request_id);
      }
      continue;
    }
    logger()->warn("capture_screenshot: selection timed out");
    // A submit that raced the time-out has already settled the outcome; it is kept.
    cancel_selection_by_id(state, request_id);
    auto settled = outcome.wait();
    result = co_await std::move(settled);
    break;
  }

  auto destroy = destroy_selection_windows_on_main(app, labels);
  co_await std::move(destroy);
  if (result && *result) {
    logger()->info("capture_screenshot: confirmed selection ({} bytes)", (*result)->size());
    co_return std::move(**result);
  }
  logger()->info("capture_screenshot: cancelled");
  co_return std::string();
}

}  // namespace pelto::app::screenshot
