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

std::optional<std::string> VoiceWakeState::set_enabled(bool enabled) {
  {
    std::lock_guard lock(mu_);
    enabled_ = enabled;
  }
  auto body = nlohmann::json{{"enabled", enabled}}.dump();
  if (auto r = pelto::files::write_atomic(data_dir_ / "voice-wake.json", body); !r)
    return "failed to save voice-wake setting: " + r.error().reason();
  return std::nullopt;
}

VoiceWakeStatus voice_wake_status_snapshot(const VoiceWakeState& state) {
  return {state.enabled(), state.available()};
}

std::optional<std::string> set_voice_wake_enabled(VoiceWakeState& state, bool enabled) {
  return state.set_enabled(enabled);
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

}  // namespace pelto::app
