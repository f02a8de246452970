#include "app/neighbours.hpp"

#include "common/files/files.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/filesystem/fs_policy.hpp"

namespace pelto::app {
namespace {

constexpr std::size_t kMaxSettingsBytes = 1 << 20;

std::optional<pelto::json::Value> read_settings(const std::filesystem::path& path) {
  auto bytes = pelto::files::read_bounded(path, kMaxSettingsBytes);
  if (!bytes) return std::nullopt;
  auto value = pelto::json::parse(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

bool VoiceWakeState::enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

void VoiceWakeState::hold_mic(const std::string& label) {
  std::lock_guard lock(mu_);
  mic_holders_.insert(label);
}

void VoiceWakeState::release_mic_hold(const std::string& label) {
  std::lock_guard lock(mu_);
  mic_holders_.erase(label);
}

std::set<std::string> VoiceWakeState::mic_holders() const {
  std::lock_guard lock(mu_);
  return mic_holders_;
}

bool load_voice_wake_enabled(const std::filesystem::path& data_dir) {
  auto value = read_settings(data_dir / "voice-wake.json");
  if (!value) return false;
  struct Settings {
    bool enabled = false;
  };
  static const pelto::json::Field<Settings> kFields[] = {
      pelto::json::field("enabled", &Settings::enabled),
  };
  auto settings = pelto::json::read_record(*value, "struct PersistedSettings", kFields);
  return settings && settings->enabled;
}

std::vector<std::string> load_fs_policy(const std::filesystem::path& data_dir) {
  auto dirs = pelto::node_runtime::filesystem::read_fs_policy_config(data_dir / "fs_policy.json");
  if (!dirs) return {};
  return std::move(*dirs);
}

std::shared_ptr<pelto::node_runtime::filesystem::FsPolicyState> initial_fs_policy(
    const std::filesystem::path& data_dir, const std::vector<std::string>& allowed_dirs) {
  namespace filesystem = pelto::node_runtime::filesystem;
  return std::make_shared<filesystem::FsPolicyState>(data_dir / "fs_policy.json", allowed_dirs,
                                                     filesystem::expand_home_paths(allowed_dirs));
}

void create_runtime_directories(const std::filesystem::path& data_dir) {
  auto log = pelto::log::get("app::startup");
  for (const auto& dir : {data_dir, data_dir / "transfers", data_dir / "security"}) {
    if (auto made = pelto::files::ensure_dir(dir); !made) {
      log->error("Failed to create runtime directory {}: {}", dir.string(), made.error().reason());
    }
  }
}

void clean_abandoned_uploads(const std::filesystem::path& data_dir) {
  auto uploads = data_dir / "project-workspaces" / "uploads";
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(uploads, ec))) return;
  std::filesystem::remove_all(uploads, ec);
  if (ec) {
    pelto::log::get("app::startup")
        ->warn("Failed to clean abandoned workspace uploads: {}", ec.message());
  }
}

MenuLabels labels_for_app_name(std::string_view name) {
  std::string n(name.empty() ? std::string_view("Workspace") : name);
  MenuLabels labels;
  labels.tooltip = n;
  labels.quit = "Quit " + n;
  labels.menu_about = "About " + n;
  labels.menu_hide = "Hide " + n;
  labels.menu_quit = "Quit " + n;
  labels.node_panel_title = n + " - Node Panel";
  return labels;
}

framework::Result<framework::Menu> menu_build(const MenuLabels& labels) {
  using Item = framework::MenuItem;
  Item app_menu{Item::Kind::Submenu, "app", std::string(kProductName), true, false, {}, {}, {}};
  app_menu.children = {
      Item{Item::Kind::Predefined, "about", labels.menu_about, true, false, {}, "about", {}},
      Item{Item::Kind::Separator, {}, {}, true, false, {}, {}, {}},
      Item{Item::Kind::Predefined, "hide", labels.menu_hide, true, false, "Cmd+H", "hide", {}},
      Item{Item::Kind::Separator, {}, {}, true, false, {}, {}, {}},
      Item{Item::Kind::Predefined, "menu-quit", labels.menu_quit, true, false, "Cmd+Q", "quit", {}},
  };
  return framework::Menu{{std::move(app_menu)}};
}

MenuLabels MenuState::labels() const {
  std::lock_guard lock(mu_);
  return labels_;
}

std::string MenuState::exec_mode() const {
  std::lock_guard lock(mu_);
  return exec_mode_;
}

framework::Result<> create_tray_icon(framework::App& app, const MenuLabels& labels) {
  using Item = framework::MenuItem;
  framework::TrayIcon icon;
  icon.id = std::string(kTrayId);
  icon.tooltip = labels.tooltip;
  icon.menu.items = {
      Item{Item::Kind::Normal, "nav-workbench", labels.open_workbench, true, false, {}, {}, {}},
      Item{Item::Kind::Separator, {}, {}, true, false, {}, {}, {}},
      Item{Item::Kind::Normal, "quit", labels.quit, true, false, {}, {}, {}},
  };
  return app.create_tray(std::move(icon));
}

}  // namespace pelto::app
