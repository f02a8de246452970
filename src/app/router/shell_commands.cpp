#include "app/router/shell_commands.hpp"

#include "app/menu/menu_bar.hpp"
#include "app/menu/tray.hpp"
#include "app/net/google_oauth.hpp"
#include "app/net/remote_image.hpp"
#include "app/router/system_commands.hpp"
#include "app/screenshot/image_commands.hpp"
#include "app/screenshot/selection_state.hpp"
#include "app/startup/startup_state.hpp"
#include "app/update/update_commands.hpp"
#include "app/windows/mini_chat.hpp"
#include "app/windows/node_panel.hpp"
#include "node_runtime/approvals/approval_requests.hpp"
#include "node_runtime/approvals/exec_approvals.hpp"
#include "node_runtime/domains/canvas/canvas_domain.hpp"
#include "node_runtime/domains/system/notifier.hpp"
#include "node_runtime/node_runtime.hpp"
#include "node_runtime/platform/macos_platform.hpp"
#include "platform/desktop/desktop_services.hpp"
#include "platform/desktop/system/url_launcher.hpp"

namespace pelto::app::router {
namespace {

namespace fw = pelto::framework;
using Answer = fw::Result<fw::Json>;

Answer null_or(fw::Result<> r) {
  if (!r) return std::unexpected(r.error());
  return fw::Json(nullptr);
}

Answer toggle_mini_chat_window(CommandCall& call) { return null_or(toggle_mini_chat(call.app)); }

Answer show_mini_chat_window(CommandCall& call) { return null_or(present_mini_chat(call.app)); }

Answer hide_mini_chat_window(CommandCall& call) {
  if (auto window = call.app.window(kMiniChatLabel)) (void)hide_mini_chat(*window);
  return fw::Json(nullptr);
}

Answer open_node_panel_command(CommandCall& call) {
  return null_or(
      open_node_panel(call.app, call.args.text("tab"), app_menu_labels(call.app).win_node_panel));
}

Answer update_menu_translations_command(CommandCall& call) {
  // The router has checked the table with the same reader.
  auto labels = read_menu_translations(*call.args.find("translations"));
  if (!labels) return std::unexpected(labels.error().message);
  update_menu_translations(call.app, std::move(*labels));
  return fw::Json(nullptr);
}

Answer set_unread_badge_command(CommandCall& call) {
  auto count = pelto::json::read_u32(*call.args.find("count"));
  if (!count) return std::unexpected(argument_error(call.command, "count", count.error().message));
  set_unread_badge(call.app, *count);
  return fw::Json(nullptr);
}

Answer update_menu_toggle_command(CommandCall& call) {
  update_menu_toggle(call.app, call.args.text("key"), call.args.boolean("value").value_or(false));
  return fw::Json(nullptr);
}

Answer update_menu_exec_mode_command(CommandCall& call) {
  update_menu_exec_mode(call.app, call.args.text("mode"));
  return fw::Json(nullptr);
}

namespace nr = pelto::node_runtime;

// Every configured avatar's policy, or none before the first configuration.
pelto::async::Task<nr::approvals::ExecApprovalContexts> exec_contexts(
    std::shared_ptr<nr::NodeRuntime> runtime) {
  nr::approvals::ExecApprovalContexts contexts;
  if (!runtime) co_return contexts;
  auto table = co_await runtime->connections().lock();
  for (const auto& id : table->avatar_ids()) {
    if (const auto* entry = table->find(id)) {
      if (auto context =
              std::dynamic_pointer_cast<nr::approvals::ExecApprovalContext>(entry->approvals))
        contexts.push_back(std::move(context));
    }
  }
  co_return contexts;
}

pelto::async::Task<Answer> set_exec_approval_mode_command(std::shared_ptr<CommandCall> call) {
  auto mode = call->args.text("mode");
  auto listed = exec_contexts(call->app.try_state<nr::NodeRuntime>());
  auto contexts = co_await std::move(listed);
  nr::platform::PlatformOptions options;
  options.data_dir = call->services.data_dir;
  auto platform = nr::platform::MacosPlatform::create(options);
  auto op = nr::approvals::set_exec_approval_mode(std::move(contexts), *platform, mode);
  auto saved = co_await std::move(op);
  if (!saved) co_return std::unexpected(saved.error());
  // The tray's mark follows the policy once it is saved.
  if (auto menu = call->app.try_state<MenuState>()) {
    menu->set_menu_exec_mode(mode);
    schedule_tray_rebuild(call->app);
  }
  co_return fw::Json(nullptr);
}

Answer get_pending_approval(CommandCall& call) {
  if (!call.services.approvals) return std::unexpected(not_available_text(call.command));
  return call.services.approvals->window->pending_json();
}

pelto::async::Task<Answer> approval_response_command(std::shared_ptr<CommandCall> call) {
  const auto& broker = call->services.approvals;
  if (!broker) co_return std::unexpected(not_available_text(call->command));
  nr::approvals::ExecApprovalContexts contexts;
  if (call->services.approval_contexts) {
    contexts = call->services.approval_contexts();
  } else {
    auto listed = exec_contexts(call->app.try_state<nr::NodeRuntime>());
    contexts = co_await std::move(listed);
  }
  // Computer use keeps its pending answers with what it retains across configurations.
  std::shared_ptr<nr::approvals::ComputerUseApprovals> computer_use;
  if (auto runtime = call->app.try_state<nr::NodeRuntime>()) {
    auto lookup = runtime->retained_state("computer_use");
    auto retained = co_await std::move(lookup);
    computer_use = std::dynamic_pointer_cast<nr::approvals::ComputerUseApprovals>(retained);
  }
  auto delivered = nr::approvals::approval_response(*broker->window, contexts, computer_use.get(),
                                                    *call->args.find("response"));
  if (!delivered) co_return std::unexpected(delivered.error());
  co_return fw::Json(nullptr);
}

Answer close_server_windows_command(CommandCall& call) {
  return null_or(close_server_windows(call.app));
}

Answer reload_server_windows_command(CommandCall& call) {
  return null_or(reload_server_windows(call.app, call.window_label));
}

Answer get_package_server_command(CommandCall& call) { return get_package_server(call.app); }

Answer get_system_info(CommandCall&) { return system_info(); }

Answer is_same_file_command(CommandCall& call) {
  return fw::Json(is_same_file(call.args.text("a"), call.args.text("b")));
}

Answer send_system_notification_command(CommandCall& call) {
  if (!call.services.app_handle)
    return std::unexpected(std::string("notifications are not available"));
  auto channel = nr::system::send_notification(
      *call.services.app_handle, desktop::desktop_services().notifications, call.args.text("title"),
      call.args.optional_text("body"), std::string("system"));
  if (!channel) return std::unexpected(channel.error().message());
  return fw::Json{{"backend", *channel}};
}

Answer request_screen_recording_permission(CommandCall&) {
  return fw::Json(ensure_screen_capture_access(*desktop::desktop_services().permissions));
}

// Waits for the user's first answer on the blocking pool, never on the main thread.
Answer request_microphone_permission_command(CommandCall& call) {
  return fw::Json(request_microphone_permission(*desktop::desktop_services().permissions,
                                                call.services.microphone_bound));
}

Answer open_microphone_settings(CommandCall&) {
  (void)desktop::open_url(std::string(kMicrophoneSettingsUrl));
  return fw::Json(nullptr);
}

pelto::async::Task<Answer> fetch_remote_image_command(std::shared_ptr<CommandCall> call) {
  auto op = fetch_remote_image(call->args.text("rawUrl"), system_remote_image_fetcher());
  co_return co_await std::move(op);
}

pelto::async::Task<Answer> test_canvas_window_command(std::shared_ptr<CommandCall> call) {
  if (!call->services.app_handle) co_return std::unexpected(not_available_text(call->command));
  auto opened = nr::canvas::test_canvas_window(call->services.app_handle, call->args.text("url"));
  auto answer = co_await std::move(opened);
  if (!answer) co_return std::unexpected(answer.error());
  co_return fw::Json(*answer);
}

Answer null_or_text(framework::Result<> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return fw::Json(nullptr);
}

// These run on the blocking pool; a throw there is the task failing to join.
template <class F>
Answer joined(std::string_view what, F&& work) {
  try {
    return null_or_text(work());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(what) + " task join failed: " + e.what());
  }
}

Answer save_screenshot_to_path_command(CommandCall& call) {
  return joined("Save",
                [&] { return screenshot::save_screenshot_to_path(call.headers, call.body); });
}

Answer copy_text_to_clipboard_command(CommandCall& call) {
  return joined("Clipboard",
                [&] { return screenshot::copy_text_to_clipboard(call.args.text("text")); });
}

Answer copy_image_to_clipboard_command(CommandCall& call) {
  return joined("Clipboard",
                [&] { return screenshot::copy_image_to_clipboard(call.headers, call.body); });
}

pelto::async::Task<Answer> capture_screenshot_command(std::shared_ptr<CommandCall> call) {
  auto op =
      screenshot::capture_screenshot(call->app, call->window_label, call->services.screenshot);
  auto png = co_await std::move(op);
  if (!png) co_return std::unexpected(std::move(png.error()));
  call->raw_answer = std::move(*png);
  co_return fw::Json(nullptr);
}

Answer get_screenshot_selection_payload_command(CommandCall& call) {
  auto payload = screenshot::get_screenshot_selection_payload(screenshot::selection_state(),
                                                              call.args.text("requestId"),
                                                              call.args.integer("monitorIndex"));
  if (!payload) return std::unexpected(std::move(payload.error()));
  return std::move(*payload);
}

Answer notify_screenshot_overlay_ready_command(CommandCall& call) {
  auto focus = screenshot::notify_screenshot_overlay_ready(screenshot::selection_state(),
                                                           call.args.text("requestId"),
                                                           call.args.integer("monitorIndex"));
  if (!focus) return std::unexpected(std::move(focus.error()));
  if (*focus) {
    if (auto window = call.app.window(**focus)) (void)window->set_focus();
  }
  return fw::Json(nullptr);
}

Answer submit_screenshot_selection_command(CommandCall& call) {
  return null_or_text(screenshot::submit_screenshot_selection(screenshot::selection_state(),
                                                              call.headers, call.body));
}

Answer cancel_screenshot_selection_command(CommandCall& call) {
  return null_or_text(screenshot::cancel_screenshot_selection(screenshot::selection_state(),
                                                              call.args.text("requestId")));
}

Answer pelto_install_kind(CommandCall&) { return fw::Json("native"); }

pelto::async::Task<Answer> start_google_desktop_oauth_command(std::shared_ptr<CommandCall> call) {
  auto op = start_google_desktop_oauth(call->args.text("clientId"),
                                       google_oauth_options_from_environment());
  co_return co_await std::move(op);
}

Answer cancel_google_desktop_oauth_command(CommandCall&) {
  cancel_google_desktop_oauth();
  return fw::Json(nullptr);
}

const update::UpdateSettings& update_settings() {
  static const auto kSettings =
      update::update_settings_from_environment(std::string(kProductVersion));
  return kSettings;
}

Answer pelto_check_runtime_update(CommandCall& call) {
  return update::check_runtime_update(update_settings(), call.args.text("endpoint"),
                                      call.args.optional_text("authorization"));
}

Answer pelto_install_runtime_update(CommandCall& call) {
  return update::install_runtime_update(
      call.app, update_settings(), call.args.text("endpoint"), call.args.text("serverUrl"),
      call.args.optional_text("authorization"), call.args.optional_text("expectedVersion"));
}

}  // namespace

std::vector<CommandSpec> shell_command_rows() {
  using namespace spec;
  return {
      row("is_same_file", S, {text("a"), text("b")}, is_same_file_command),
      row("get_system_info", S, {}, get_system_info),
      row("get_package_server", S, {}, get_package_server_command),
      row("reload_server_windows", S, {}, reload_server_windows_command),
      row("close_server_windows", T, {}, close_server_windows_command),
      row("send_system_notification_command", S, {text("title"), opt_text("body")},
          send_system_notification_command),
      row("request_macos_screen_recording_permission", S, {}, request_screen_recording_permission),
      row("request_webview_microphone_permission", T, {}, request_microphone_permission_command),
      row("open_microphone_settings", S, {}, open_microphone_settings),
      row("toggle_mini_chat_window", S, {}, toggle_mini_chat_window),
      row("show_mini_chat_window", S, {}, show_mini_chat_window),
      row("hide_mini_chat_window", S, {}, hide_mini_chat_window),
      row("update_menu_translations", S,
          {record("translations", "struct MenuTranslations", checked_by(read_menu_translations))},
          update_menu_translations_command),
      row("set_unread_badge", S, {integer("count")}, set_unread_badge_command),
      row("update_menu_toggle", S, {text("key"), boolean("value")}, update_menu_toggle_command),
      row("update_menu_exec_mode", S, {text("mode")}, update_menu_exec_mode_command),
      row("open_node_panel", T, {text("tab")}, open_node_panel_command),
      async_row("capture_screenshot", {}, capture_screenshot_command),
      row("get_screenshot_selection_payload", S, {text("requestId"), integer("monitorIndex")},
          get_screenshot_selection_payload_command),
      row("submit_screenshot_selection", S, {}, submit_screenshot_selection_command, true),
      row("cancel_screenshot_selection", S, {text("requestId")},
          cancel_screenshot_selection_command),
      row("notify_screenshot_overlay_ready", S, {text("requestId"), integer("monitorIndex")},
          notify_screenshot_overlay_ready_command),
      row("save_screenshot_to_path", T, {}, save_screenshot_to_path_command, true),
      row("copy_text_to_clipboard", T, {text("text")}, copy_text_to_clipboard_command),
      row("copy_image_to_clipboard", T, {}, copy_image_to_clipboard_command, true),
      row("pelto_install_kind", S, {}, pelto_install_kind),
      row("pelto_check_runtime_update", T,
          {text("endpoint"), text("serverUrl"), opt_text("authorization")},
          pelto_check_runtime_update),
      row("pelto_install_runtime_update", T,
          {text("endpoint"), text("serverUrl"), opt_text("authorization"),
           opt_text("expectedVersion")},
          pelto_install_runtime_update),
      async_row("start_google_desktop_oauth", {text("clientId")},
                start_google_desktop_oauth_command),
      row("cancel_google_desktop_oauth", S, {}, cancel_google_desktop_oauth_command),
      async_row("fetch_remote_image", {text("rawUrl")}, fetch_remote_image_command),
      async_row("approval_response", {record("response", "struct ApprovalResponse")},
                approval_response_command),
      row("get_pending_approval", S, {}, get_pending_approval),
      async_row("set_exec_approval_mode", {text("mode")}, set_exec_approval_mode_command),
      async_row("test_canvas_window", {text("url")}, test_canvas_window_command),
  };
}

}  // namespace pelto::app::router
