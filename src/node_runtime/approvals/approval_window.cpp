#include "node_runtime/approvals/approval_window.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cmath>

#include "common/async/deadline.hpp"
#include "common/log/log.hpp"
#include "node_runtime/on_main.hpp"

namespace pelto::node_runtime::approvals {

namespace {

auto logger() { return pelto::log::get("node_runtime::approval_window"); }

// The frontmost application's pid; nothing when none is in front or the framework raised.
std::optional<std::int64_t> frontmost_pid(desktop::Workspace& workspace) {
  try {
    const auto front = workspace.frontmost_application();
    const auto* app = dynamic_cast<const desktop::NsRunningApplication*>(front.get());
    if (!app) return std::nullopt;
    return app->process_identifier();
  } catch (const desktop::NsException&) {
    return std::nullopt;
  }
}

// The running application with the pid, or null (also when the framework raised).
std::shared_ptr<desktop::NsRunningApplication> running_application(desktop::Workspace& workspace,
                                                                   std::int64_t pid) {
  try {
    return workspace.running_application_with_pid(static_cast<pid_t>(pid));
  } catch (const desktop::NsException&) {
    return nullptr;
  }
}

}  // namespace

std::string_view risk_level_name(RiskLevel level) {
  switch (level) {
    case RiskLevel::Low:
      return "low";
    case RiskLevel::Medium:
      return "medium";
    case RiskLevel::High:
      return "high";
    case RiskLevel::Critical:
      return "critical";
  }
  return "low";
}

nlohmann::ordered_json approval_request_json(const ApprovalRequest& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["requestId"] = r.request_id;
  j["command"] = r.command;
  j["args"] = r.args;
  j["source"] = r.source ? nlohmann::ordered_json(*r.source) : nlohmann::ordered_json(nullptr);
  j["riskLevel"] = std::string(risk_level_name(r.risk_level));
  j["kind"] = r.kind;
  if (r.action) j["action"] = *r.action;
  if (r.action_description) j["actionDescription"] = *r.action_description;
  if (r.screenshot_base64) j["screenshotBase64"] = *r.screenshot_base64;
  if (r.coordinates) {
    auto coordinate = [](double v) {
      return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
    };
    j["coordinates"] = nlohmann::ordered_json::array(
        {coordinate(r.coordinates->first), coordinate(r.coordinates->second)});
  }
  return j;
}

pelto::json::Result<ApprovalResponse> read_approval_response(const pelto::json::Value& value) {
  using pelto::json::field;
  using R = ApprovalResponse;
  static const std::array<pelto::json::Field<R>, 4> fields = {
      field("request_id", &R::request_id),
      field("approved", &R::approved),
      field("remember", &R::remember),
      field("session_allow_all", &R::session_allow_all).defaulted(),
  };
  return pelto::json::read_record(value, "struct ApprovalResponse", fields);
}

ApprovalWindow::ApprovalWindow(std::shared_ptr<AppHandle> app,
                               std::shared_ptr<desktop::Workspace> workspace,
                               ApprovalWindowOptions options)
    : app_(std::move(app)), workspace_(std::move(workspace)), options_(options) {}

std::pair<double, double> ApprovalWindow::size_for(const ApprovalRequest& request) {
  const double width = request.kind == "cu" ? 540 : 480;
  const double height = request.screenshot_base64 ? 600 : 460;
  return {width, height};
}

pelto::async::Task<AppResult<>> ApprovalWindow::show(ApprovalRequest request) {
  const std::string label(kApprovalWindowLabel);
  {
    std::lock_guard lock(mu_);
    const auto front = frontmost_pid(*workspace_);
    if (front) {
      logger()->debug("[approval_window] Saved frontmost app pid={}", *front);
      // While the previous request's hand-back is still due, this application is in front
      // only because of that request; the pid saved for it stays.
      if (!(*front == ::getpid() && restore_pending_)) previous_pid_ = *front;
    } else {
      previous_pid_ = 0;
    }
    ++generation_;
    pending_ = request;
    restore_pending_ = false;
  }

  const auto [width, height] = size_for(request);
  // Window work belongs to the main thread; this task waits for it there.
  auto build = on_main(app_, [app = app_, label, width, height]() -> AppResult<bool> {
    bool created = false;
    if (app->has_window(label)) {
      (void)app->set_window_size(label, width, height);
      (void)app->center_window(label);
    } else {
      WindowSpec spec;
      spec.label = label;
      spec.url = "approval.html";
      spec.title = "Approval";
      spec.width = width;
      spec.height = height;
      spec.always_on_top = true;
      if (auto r = app->create_window(spec); !r) return std::unexpected(r.error());
      created = true;
    }
    (void)app->show_window(label);
    (void)app->unminimize_window(label);
    (void)app->focus_window(label);
    return created;
  });
  auto built = co_await std::move(build);
  if (!built) co_return std::unexpected("Failed to create approval window: " + built.error());
  const bool created = *built;
  if (created && options_.creation_pause.count() > 0) {
    auto pause = pelto::async::sleep_for(options_.creation_pause);
    co_await std::move(pause);
  }
  if (auto r =
          app_->emit_to(label, std::string(kApprovalRequestEvent), approval_request_json(request));
      !r) {
    logger()->error("[approval_window] Failed to emit event: {}", r.error());
    co_return std::unexpected("Failed to emit approval request: " + r.error());
  }
  logger()->info("[approval_window] Showing approval for {} (id={})", request.command,
                 request.request_id);
  co_return AppResult<>{};
}

bool ApprovalWindow::close_pending(std::string_view request_id) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (!pending_ || pending_->request_id != request_id) return false;
    pending_.reset();
    restore_pending_ = true;
    generation = generation_;
  }
  // A weak hold: a window object gone before the main thread gets to it restores nothing.
  (void)app_->run_on_main([weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->restore_previous_app(generation);
  });
  return true;
}

void ApprovalWindow::restore_previous_app(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_ || pending_ || !restore_pending_) return;
  restore_pending_ = false;
  const std::int64_t pid = std::exchange(previous_pid_, 0);
  const std::string label(kApprovalWindowLabel);
  if (app_->has_window(label)) (void)app_->hide_window(label);
  if (pid != 0) {
    if (auto previous = running_application(*workspace_, pid)) {
      bool ok = false;
      try {
        ok = previous->activate(desktop::kActivateIgnoringOtherApps);
      } catch (const desktop::NsException&) {
      }
      logger()->debug("[approval_window] Activated previous app pid={} ok={}", pid, ok);
    } else {
      logger()->warn(
          "[approval_window] Previous app (pid={}) no longer exists, falling back to deactivate",
          pid);
      deactivate_self_fallback();
    }
  } else {
    logger()->debug("[approval_window] No previous app pid to restore, falling back to deactivate");
    deactivate_self_fallback();
  }
}

void ApprovalWindow::deactivate_self_fallback() {
  try {
    workspace_->deactivate_current_application();
  } catch (const desktop::NsException&) {
  }
  logger()->debug("[approval_window] macOS app deactivated (fallback)");
}

std::optional<ApprovalRequest> ApprovalWindow::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

nlohmann::ordered_json ApprovalWindow::pending_json() const {
  std::lock_guard lock(mu_);
  if (!pending_) return nullptr;
  return approval_request_json(*pending_);
}

std::uint64_t ApprovalWindow::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

}  // namespace pelto::node_runtime::approvals
