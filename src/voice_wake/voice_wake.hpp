#pragma once
// Voice wake as the application sees it: the persisted switch, the status the pages and the
// tray read, the rules that decide when the microphone is listened to, starting and stopping
// the capture, the page commands, and the delivery of recognised wakes to the mini chat.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock/clock.hpp"
#include "common/json/json.hpp"
#include "common/sync/owned_threads.hpp"
#include "platform/desktop/faces/audio_input.hpp"
#include "platform/framework/app.hpp"
#include "voice_wake/engine/capture.hpp"
#include "voice_wake/engine/recognize.hpp"
#include "voice_wake/engine/wake_sequence.hpp"

namespace pelto::voice_wake {

inline constexpr std::string_view kSettingsFile = "voice-wake.json";
inline constexpr std::string_view kStateEvent = "voice-wake://state";
inline constexpr std::string_view kHeardEvent = "voice-wake://heard";
inline constexpr std::string_view kNamedEvent = "voice-wake://named";
inline constexpr std::string_view kWakeEvent = "voice-wake://wake";
inline constexpr std::string_view kAbandonedEvent = "voice-wake://abandoned";
inline constexpr std::string_view kMiniChatLabel = "mini-chat";
inline constexpr std::string_view kNotSignedIn = "not signed in to a PeLto server yet";
inline constexpr std::string_view kRecognizePath = "/api/v1/pelto-os/config/voice-wake/recognize";

struct VoiceWakeStatus {
  bool enabled = false;
  bool listening = false;
  bool available = false;
  std::optional<std::string> reason;
  std::optional<std::string> degraded;
  bool operator==(const VoiceWakeStatus&) const = default;
};
// {"enabled","listening","available","reason","degraded"} in that order.
nlohmann::ordered_json status_json(const VoiceWakeStatus& status);
// {"id","phase","match":{"avatarId","matchedName","command"}}.
nlohmann::ordered_json pending_wake_json(const PendingWake& wake);

// {"avatarId", "names"} (other keys ignored, a repeated key refused) or [avatarId, names].
pelto::json::Result<WakeCandidate> read_wake_candidate(const pelto::json::Value& value);

// The switch stored in `settings_path`; off when the file is missing or malformed.
bool read_voice_wake_enabled(const std::filesystem::path& settings_path);

// The upstream API base URL and bearer token as the local proxy holds them.
struct ProxyEndpoint {
  std::string api_base_url;
  std::optional<std::string> auth_token;
};

// What voice wake takes from the application around it.
struct VoiceWakeServices {
  // Read under the proxy state's read lock; nothing when there is no proxy state.
  std::function<std::optional<ProxyEndpoint>()> proxy;
  // Asks the main thread to rebuild the tray menu.
  std::function<void()> schedule_tray_rebuild;
  // Shows, unminimises and focuses the mini chat, creating it when missing; main thread.
  std::function<framework::Result<>()> present_mini_chat;
  // Whether a URL's host is on this computer or the local network.
  std::function<bool(std::string_view)> is_private_host;
  // The system's audio input (no device when null).
  std::shared_ptr<desktop::AudioHost> audio;
  // The capture's 20 ms turns and the wake sequencing wait on it (the system's when null).
  std::shared_ptr<clock::Clock> clock;
  // How a delayed restart waits (a sleep on `clock` when empty).
  std::function<void(std::chrono::seconds)> restart_sleep;
};

// A voice-wake thread (capture, recognizer, delayed restart): a 2 MiB stack and a name, owned
// by one process-wide set that joins it (finished ones as new ones start, the rest at exit,
// after asking them to stop). Whoever started it may wait for its body to end.
class VoiceThread {
 public:
  // Starts `body` on a thread named `name`; the system error otherwise.
  static framework::Result<std::unique_ptr<VoiceThread>> spawn(
      const std::string& name, std::function<void(std::stop_token)> body);
  // The same for a thread nobody waits for.
  static framework::Result<> spawn_unwatched(const std::string& name,
                                             std::function<void(std::stop_token)> body);
  bool finished() const { return handle_->finished(); }
  bool is_current() const { return handle_->is_current(); }
  // Until the body has returned; at once on the thread itself, which may end up dropping the
  // last reference to what waits for it.
  void join() { handle_->wait(); }

 private:
  explicit VoiceThread(std::shared_ptr<sync::OwnedThreads::Handle> handle)
      : handle_(std::move(handle)) {}
  std::shared_ptr<sync::OwnedThreads::Handle> handle_;
};

// One started capture.
struct CaptureHandle {
  std::shared_ptr<CaptureShared> shared;
  std::unique_ptr<VoiceThread> thread;
  std::string endpoint_url;
  std::string token;

  bool running() const { return thread && !thread->finished(); }
  // Sets the stop flag, wakes the queue's waiters and waits for the thread.
  void stop();
  ~CaptureHandle() { stop(); }
};

struct VoiceWakeState : std::enable_shared_from_this<VoiceWakeState> {
  VoiceWakeState(framework::App& app, std::filesystem::path settings_path, bool enabled,
                 VoiceWakeServices services = {});
  ~VoiceWakeState();
  VoiceWakeState(const VoiceWakeState&) = delete;
  VoiceWakeState& operator=(const VoiceWakeState&) = delete;

  clock::Clock& clock() const;

  framework::App& app;
  const std::filesystem::path settings_path;
  const VoiceWakeServices services;
  std::shared_ptr<std::atomic<bool>> listening = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> candidates_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<WakeCandidate>> candidates =
      std::make_shared<std::vector<WakeCandidate>>();
  std::shared_ptr<std::atomic<std::uint64_t>> wake_sequence =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  mutable std::mutex mic_holders_mu;
  std::set<std::string> mic_holders;
  mutable std::mutex degraded_mu;
  std::optional<std::string> degraded;
  PendingWakeSlot pending_wake;
  std::mutex tray_last_mu;
  std::optional<std::pair<bool, bool>> tray_last;
  std::mutex capture_mu;
  std::unique_ptr<CaptureHandle> capture;
  std::atomic<std::uint32_t> restart_attempts{0};
  std::atomic<bool> enabled;
};

VoiceWakeStatus voice_wake_status_snapshot(const VoiceWakeState& state);
// (recognition URL, bearer token, empty when none), or nothing when not signed in anywhere.
std::optional<std::pair<std::string, std::string>> recognize_endpoint(const VoiceWakeState& state);
// (available, the reason when not).
std::pair<bool, std::optional<std::string>> check_voice_sign_in(const VoiceWakeState& state);
bool voice_listening_wanted(const VoiceWakeState& state);
void start_voice_capture(VoiceWakeState& state);
void stop_voice_capture(VoiceWakeState& state);
void emit_voice_wake_state(VoiceWakeState& state);
// Nothing, or "failed to save voice-wake setting: ..." (the switch still follows the request).
std::optional<std::string> set_voice_wake_enabled(VoiceWakeState& state, bool enabled);
void set_voice_wake_degraded(VoiceWakeState& state, std::optional<std::string> value);
void voice_mic_hold(VoiceWakeState& state, const std::string& label);
void release_mic_hold(VoiceWakeState& state, const std::string& label);
void refresh_voice_wake_endpoint(VoiceWakeState& state);
VoiceWakeStatus voice_wake_configure(VoiceWakeState& state, std::vector<WakeCandidate> list);
std::optional<PendingWake> voice_wake_take_pending(VoiceWakeState& state);
void ack_pending_wake(VoiceWakeState& state, std::uint64_t id);

// The recognize worker's events carried to the application (its own thread).
void handle_wake_match(const std::weak_ptr<VoiceWakeState>& state, const WakeWorkerEvent& event);
// Stores the pending wake and hands its delivery to the main thread.
void announce_wake(VoiceWakeState& state, std::uint64_t id, std::string_view phase,
                   const WakeMatch& match, std::string_view event);
// Main thread: the mini chat first, then the event to it alone.
void deliver_wake(framework::App& app,
                  const std::function<framework::Result<>()>& present_mini_chat,
                  std::string_view event, const PendingWake& wake);

}  // namespace pelto::voice_wake
