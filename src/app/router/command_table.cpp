#include "app/router/command_table.hpp"

#include <unordered_map>

#include "app/menu/menu_bar.hpp"
#include "node_runtime/config/node_config.hpp"
#include "voice_wake/voice_wake.hpp"

namespace pelto::app::router {
namespace {

namespace json = pelto::json;

ArgSpec text(std::string_view key) { return {key, ArgKind::Text}; }
ArgSpec opt_text(std::string_view key) { return {key, ArgKind::Text, true}; }
ArgSpec integer(std::string_view key) { return {key, ArgKind::Integer}; }
ArgSpec opt_integer(std::string_view key) { return {key, ArgKind::Integer, true}; }
ArgSpec boolean(std::string_view key) { return {key, ArgKind::Boolean}; }
ArgSpec opt_boolean(std::string_view key) { return {key, ArgKind::Boolean, true}; }
ArgSpec text_list(std::string_view key) { return {key, ArgKind::TextList}; }
ArgSpec record(std::string_view key, std::string_view name, RecordCheck check = {}) {
  return {key, ArgKind::Record, false, name, std::move(check)};
}
ArgSpec record_list(std::string_view key, std::string_view name, RecordCheck check = {}) {
  return {key, ArgKind::RecordList, false, name, std::move(check)};
}
ArgSpec any(std::string_view key) { return {key, ArgKind::Any}; }

template <class Reader>
RecordCheck checked_by(Reader reader) {
  return [reader](const json::Value& v) -> json::Result<void> {
    auto r = reader(v);
    if (!r) return std::unexpected(r.error());
    return {};
  };
}

constexpr auto S = Runs::Sync;
constexpr auto T = Runs::Task;

std::vector<CommandSpec> build_table() {
  auto scope = [] { return record("scope", "struct ProjectScope"); };
  return {
      // Node runtime.
      {"configure_node_runtime",
       T,
       {record("config", "struct NodeConfig", checked_by(pelto::node_runtime::read_node_config)),
        opt_boolean("background")}},
      {"disconnect_node_runtime", T, {}},
      {"node_runtime_state", T, {}},
      {"connected_avatar_id", T, {}},
      {"node_runtime_connections", T, {}},
      {"select_node_runtime_avatar", T, {text("avatarId")}},
      {"p2p_write_chunk",
       T,
       {text("transferId"), integer("chunkIndex"), text("chunkBase64"), opt_text("chunkSha256")}},
      {"node_registration_commands",
       S,
       {record("settings", "struct NodeSettings",
               checked_by(pelto::node_runtime::read_node_settings))}},
      {"get_device_id", S, {}},
      // Application shell.
      {"is_same_file", S, {text("a"), text("b")}},
      {"get_system_info", S, {}},
      {"get_package_server", S, {}},
      {"reload_server_windows", S, {}},
      {"close_server_windows", T, {}},
      {"send_system_notification_command", S, {text("title"), opt_text("body")}},
      {"request_macos_screen_recording_permission", S, {}},
      {"request_webview_microphone_permission", T, {}},
      {"open_microphone_settings", S, {}},
      {"toggle_mini_chat_window", S, {}},
      {"show_mini_chat_window", S, {}},
      {"hide_mini_chat_window", S, {}},
      {"set_proxy_target", S, {text("url")}},
      {"set_mcp_proxy_target", S, {opt_text("url")}},
      {"set_proxy_auth_token", S, {opt_text("token")}},
      {"update_menu_translations",
       S,
       {record("translations", "struct MenuTranslations", checked_by(read_menu_translations))}},
      {"set_unread_badge", S, {integer("count")}},
      {"update_menu_toggle", S, {text("key"), boolean("value")}},
      {"update_menu_exec_mode", S, {text("mode")}},
      {"open_node_panel", T, {text("tab")}},
      {"capture_screenshot", T, {}},
      {"get_screenshot_selection_payload", S, {text("requestId"), integer("monitorIndex")}},
      {"submit_screenshot_selection", S, {}, true},
      {"cancel_screenshot_selection", S, {text("requestId")}},
      {"notify_screenshot_overlay_ready", S, {text("requestId"), integer("monitorIndex")}},
      {"save_screenshot_to_path", T, {}, true},
      {"copy_text_to_clipboard", T, {text("text")}},
      {"copy_image_to_clipboard", T, {}, true},
      {"pelto_install_kind", S, {}},
      {"pelto_check_runtime_update",
       T,
       {text("endpoint"), text("serverUrl"), opt_text("authorization")}},
      {"pelto_install_runtime_update",
       T,
       {text("endpoint"), text("serverUrl"), opt_text("authorization"),
        opt_text("expectedVersion")}},
      {"start_google_desktop_oauth", T, {text("clientId")}},
      {"cancel_google_desktop_oauth", S, {}},
      {"fetch_remote_image", T, {text("rawUrl")}},
      // Files, folders and project workspaces.
      {"get_fs_allowed_paths", T, {}},
      {"set_fs_allowed_paths", T, {{"paths", ArgKind::TextList, true}}},
      {"add_fs_allowed_path", T, {text("path")}},
      {"remove_fs_allowed_path", T, {text("path")}},
      {"set_fs_workspace_read_paths", T, {text_list("paths")}},
      {"acquire_fs_workspace_read_lease",
       T,
       {text("scopeId"), text("leaseId"), text_list("paths")}},
      {"release_fs_workspace_read_lease", T, {text("scopeId"), opt_text("leaseId")}},
      {"project_workspace_get", T, {scope()}},
      {"project_workspace_save",
       T,
       {scope(),
        record_list("roots", "struct ProjectRoot"),
        opt_integer("expectedRevision"),
        {"outputLocation", ArgKind::Record, true, "struct OutputLocation"}}},
      {"project_workspace_remove", T, {scope(), opt_integer("expectedRevision")}},
      {"project_workspace_list", T, {scope(), text("rootId"), text("relativePath")}},
      {"project_workspace_acquire",
       T,
       {scope(), text("avatarId"), text("sessionKey"), text("leaseId"),
        integer("bindingRevision")}},
      {"project_workspace_release", T, {text("leaseId")}},
      {"project_workspace_set_editor_paths", T, {text("ownerId"), text_list("paths")}},
      // Uploads, documents and folder browsing.
      {"native_file_transfer_start", T, {record("request", "struct NativeTransferRequest")}},
      {"native_file_transfer_write", T, {}, true},
      {"native_file_transfer_finish", T, {text("uploadId")}},
      {"native_file_transfer_cancel", T, {text("uploadId")}},
      {"take_pending_document", S, {}},
      {"take_dropped_document", S, {text("path")}},
      {"authorize_dropped_files", S, {text_list("paths")}},
      {"pick_document_to_open", T, {text_list("extensions"), opt_text("recentPath")}},
      {"pick_document_save_target",
       T,
       {opt_text("title"), opt_text("defaultPath"), record_list("filters", "struct SaveFilter")}},
      {"write_document_atomically", T, {}, true},
      {"begin_attachment_download", T, {integer("rid")}},
      {"append_attachment_download", T, {}, true},
      {"commit_attachment_download", T, {integer("rid")}},
      {"publish_staged_document", T, {integer("rid"), text("temporary")}},
      {"promote_file_atomically", T, {text("temporary"), text("path")}},
      {"folder_browser_places", T, {}},
      {"folder_browser_list", T, {opt_text("path"), opt_boolean("includeHidden")}},
      // Approvals, notifications and the canvas.
      {"approval_response", T, {record("response", "struct ApprovalResponse")}},
      {"get_pending_approval", S, {}},
      {"set_exec_approval_mode", T, {text("mode")}},
      {"test_canvas_window", T, {text("url")}},
      // Browser link.
      {"browser_extension_status", S, {}},
      {"browser_extension_request", T, {text("browserId"), text("method"), any("params")}},
      {"browser_runtime_request", T, {any("request")}},
      {"browser_runtime_cancel", S, {text("requestId")}},
      {"browser_bridge_response", T, {record("response", "struct BrowserBridgeResponse")}},
      // Voice wake.
      {"voice_wake_status", S, {}},
      {"voice_wake_set_enabled", S, {boolean("enabled")}},
      {"voice_wake_configure",
       S,
       {record_list("candidates", "struct WakeCandidate",
                    checked_by(pelto::voice_wake::read_wake_candidate))}},
      {"voice_mic_hold", S, {}},
      {"voice_mic_release", S, {}},
      {"voice_wake_take_pending", S, {}},
      {"voice_wake_ack", S, {integer("id")}},
      // Spreadsheet engine.
      {"xlsx_engine_request", T, {text("request")}},
  };
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> kTable = build_table();
  return kTable;
}

const CommandSpec* find_command(std::string_view name) {
  if (name.size() < kShortestCommandName || name.size() > kLongestCommandName) return nullptr;
  static const auto kIndex = [] {
    std::unordered_map<std::string_view, const CommandSpec*> index;
    for (const auto& c : command_table()) index.emplace(c.name, &c);
    return index;
  }();
  auto it = kIndex.find(name);
  return it == kIndex.end() ? nullptr : it->second;
}

}  // namespace pelto::app::router
