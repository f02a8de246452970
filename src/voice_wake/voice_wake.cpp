#include "voice_wake/voice_wake.hpp"

#include <algorithm>
#include <stop_token>

#include "common/files/files.hpp"
#include "common/log/log.hpp"

namespace pelto::voice_wake {
namespace {

namespace json = pelto::json;

constexpr std::size_t kThreadStackBytes = 2u << 20;
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("voice_wake"); }

// The voice-wake threads of the whole process.
sync::OwnedThreads& voice_threads() {
  static sync::OwnedThreads threads;
  return threads;
}

// Ends the capture's threads when their owner asks them to stop (the process exits).
std::stop_callback<std::function<void()>> stop_with(const std::stop_token& stop,
                                                    std::shared_ptr<CaptureShared> shared) {
  return std::stop_callback<std::function<void()>>(stop, [shared = std::move(shared)] {
    shared->stop.store(true);
    shared->queue_signal.notify_all();
  });
}

// Starts the recognize worker of one capture, with its own wake sequencing.
std::expected<void, std::string> start_recognizer(std::weak_ptr<VoiceWakeState> weak,
                                                  std::shared_ptr<CaptureShared> shared,
                                                  const std::string& url, const std::string& token,
                                                  const VoiceWakeServices& services,
                                                  std::shared_ptr<clock::Clock> clock,
                                                  std::shared_ptr<std::mutex> candidates_mu,
                                                  std::shared_ptr<std::vector<WakeCandidate>> list,
                                                  std::shared_ptr<std::atomic<std::uint64_t>> seq) {
  RecognizeInputs inputs;
  inputs.url = url;
  inputs.token = token;
  inputs.client = build_recognize_client(url, services.is_private_host);
  inputs.candidates_mu = std::move(candidates_mu);
  inputs.candidates = std::move(list);
  auto spawned = VoiceThread::spawn_unwatched(
      "voice-wake-recognize",
      [weak = std::move(weak), shared = std::move(shared), inputs = std::move(inputs),
       clock = std::move(clock), seq = std::move(seq)](std::stop_token stop) mutable {
        auto stopping = stop_with(stop, shared);
        WakeSequencer sequencer(shared, seq, *clock, [weak](const WakeWorkerEvent& event) {
          handle_wake_match(weak, event);
        });
        sequencer.attach(inputs);
        voice_recognize_worker(shared, std::move(inputs));
      });
  // The audio host's hook reads a failure as its text.
  if (!spawned) return std::unexpected(std::move(spawned.error().message));
  return {};
}

void delayed_capture_restart(const std::weak_ptr<VoiceWakeState>& weak, std::chrono::seconds delay,
                             const std::function<void(std::chrono::seconds)>& sleep,
                             std::shared_ptr<clock::Clock> clock, const std::stop_token& stop) {
  if (sleep) {
    sleep(delay);
  } else {
    // In short steps, so a stop request (the process ending) is heard within one.
    const clock::Nanos until = clock->now() + delay;
    while (!stop.stop_requested()) {
      const clock::Nanos left = until - clock->now();
      if (left <= clock::Nanos::zero()) break;
      clock->sleep_for(std::min<clock::Nanos>(left, std::chrono::milliseconds(100)));
    }
  }
  if (stop.stop_requested()) return;
  if (auto state = weak.lock()) {
    start_voice_capture(*state);
    emit_voice_wake_state(*state);
  }
}

std::shared_ptr<clock::Clock> shared_clock(const VoiceWakeServices& services) {
  if (services.clock) return services.clock;
  return std::shared_ptr<clock::Clock>(std::shared_ptr<void>(), &clock::system_clock());
}

// The audio of a system without an input device, which the capture meets when it was given
// no audio at all.
class NoInputDevice final : public desktop::AudioHost {
 public:
  std::shared_ptr<desktop::AudioInputDevice> default_input_device() override { return nullptr; }
};

}  // namespace

nlohmann::ordered_json status_json(const VoiceWakeStatus& s) {
  nlohmann::ordered_json out;
  out["enabled"] = s.enabled;
  out["listening"] = s.listening;
  out["available"] = s.available;
  out["reason"] = s.reason ? nlohmann::ordered_json(*s.reason) : nlohmann::ordered_json(nullptr);
  out["degraded"] =
      s.degraded ? nlohmann::ordered_json(*s.degraded) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json pending_wake_json(const PendingWake& wake) {
  nlohmann::ordered_json match;
  match["avatarId"] = wake.avatar_id;
  match["matchedName"] = wake.matched_name;
  match["command"] = wake.command;
  nlohmann::ordered_json out;
  out["id"] = wake.id;
  out["phase"] = wake.phase;
  out["match"] = std::move(match);
  return out;
}

json::Result<WakeCandidate> read_wake_candidate(const json::Value& value) {
  static const json::Field<WakeCandidate> kFields[] = {
      json::field("avatarId", &WakeCandidate::avatar_id),
      json::field("names", &WakeCandidate::names),
  };
  return json::read_record(value, "struct WakeCandidate", kFields);
}

bool read_voice_wake_enabled(const std::filesystem::path& settings_path) {
  auto bytes = pelto::files::read_bounded(settings_path, kMaxSettingsBytes);
  if (!bytes) return false;
  auto value = json::parse(*bytes);
  if (!value) return false;
  struct Settings {
    bool enabled = false;
  };
  static const json::Field<Settings> kFields[] = {json::field("enabled", &Settings::enabled)};
  auto settings = json::read_record(*value, "struct PersistedSettings", kFields);
  return settings && settings->enabled;
}

framework::Result<std::unique_ptr<VoiceThread>> VoiceThread::spawn(
    const std::string& name, std::function<void(std::stop_token)> body) {
  auto started = voice_threads().start(std::move(body), {name, kThreadStackBytes});
  if (!started) return std::unexpected(started.error());
  return std::unique_ptr<VoiceThread>(new VoiceThread(std::move(*started)));
}

framework::Result<> VoiceThread::spawn_unwatched(const std::string& name,
                                                 std::function<void(std::stop_token)> body) {
  auto started = voice_threads().start(std::move(body), {name, kThreadStackBytes});
  if (!started) return std::unexpected(started.error());
  return {};
}

void CaptureHandle::stop() {
  if (shared) {
    shared->stop.store(true);
    shared->queue_signal.notify_all();
  }
  if (thread) thread->join();
}

VoiceWakeState::VoiceWakeState(framework::App& app_ref, std::filesystem::path path, bool on,
                               VoiceWakeServices given)
    : app(app_ref), settings_path(std::move(path)), services(std::move(given)), enabled(on) {}

VoiceWakeState::~VoiceWakeState() {
  std::unique_ptr<CaptureHandle> handle;
  {
    std::lock_guard lock(capture_mu);
    handle = std::move(capture);
  }
}

clock::Clock& VoiceWakeState::clock() const {
  return services.clock ? *services.clock : clock::system_clock();
}

std::optional<std::pair<std::string, std::string>> recognize_endpoint(const VoiceWakeState& state) {
  if (!state.services.proxy) return std::nullopt;
  auto proxy = state.services.proxy();
  if (!proxy) return std::nullopt;
  std::string base = proxy->api_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return std::nullopt;
  return std::pair{base + std::string(kRecognizePath), proxy->auth_token.value_or("")};
}

std::pair<bool, std::optional<std::string>> check_voice_sign_in(const VoiceWakeState& state) {
  auto endpoint = recognize_endpoint(state);
  if (endpoint && !endpoint->first.empty() && !endpoint->second.empty()) {
    return {true, std::nullopt};
  }
  return {false, std::string(kNotSignedIn)};
}

bool voice_listening_wanted(const VoiceWakeState& state) {
  if (!state.enabled.load()) return false;
  {
    std::lock_guard lock(state.mic_holders_mu);
    if (!state.mic_holders.empty()) return false;
  }
  std::lock_guard lock(*state.candidates_mu);
  return !state.candidates->empty();
}

VoiceWakeStatus voice_wake_status_snapshot(const VoiceWakeState& state) {
  VoiceWakeStatus status;
  auto [available, reason] = check_voice_sign_in(state);
  status.available = available;
  status.reason = std::move(reason);
  status.enabled = state.enabled.load();
  status.listening = status.enabled && available && state.listening->load();
  std::lock_guard lock(state.degraded_mu);
  status.degraded = state.degraded;
  return status;
}

void start_voice_capture(VoiceWakeState& state) {
  if (!voice_listening_wanted(state)) return;
  if (auto [available, reason] = check_voice_sign_in(state); !available) {
    logger()->warn("[voice_wake] not listening: {}", reason.value_or(""));
    return;
  }
  std::lock_guard lock(state.capture_mu);
  if (!voice_listening_wanted(state)) return;
  if (state.capture) {
    if (state.capture->running()) return;
    state.capture.reset();
  }
  auto endpoint = recognize_endpoint(state).value_or(std::pair<std::string, std::string>{});
  auto shared = std::make_shared<CaptureShared>();
  std::weak_ptr<VoiceWakeState> weak = state.weak_from_this();
  auto clock = shared_clock(state.services);
  CaptureHooks hooks;
  hooks.set_listening = [flag = state.listening](bool on) { flag->store(on); };
  hooks.start_recognizer = [weak, url = endpoint.first, token = endpoint.second,
                            services = state.services, clock, mu = state.candidates_mu,
                            list = state.candidates,
                            seq = state.wake_sequence](std::shared_ptr<CaptureShared> capture) {
    return start_recognizer(weak, std::move(capture), url, token, services, clock, mu, list, seq);
  };
  hooks.failed = [weak, sleep = state.services.restart_sleep, clock](const std::string&) {
    auto alive = weak.lock();
    if (!alive) return;
    set_voice_wake_degraded(*alive, std::string("device-lost"));
    const std::uint32_t n = alive->restart_attempts.fetch_add(1);
    auto delay = restart_delay(n);
    (void)VoiceThread::spawn_unwatched("voice-wake-retry",
                                       [weak, delay, sleep, clock](std::stop_token stop) {
                                         delayed_capture_restart(weak, delay, sleep, clock, stop);
                                       });
  };
  hooks.ended = [weak] {
    if (auto alive = weak.lock()) emit_voice_wake_state(*alive);
  };
  auto audio = state.services.audio;
  auto thread = VoiceThread::spawn(
      "voice-wake-capture", [audio, shared, hooks = std::move(hooks), clock](std::stop_token stop) {
        auto stopping = stop_with(stop, shared);
        NoInputDevice none;
        desktop::AudioHost& host = audio ? *audio : static_cast<desktop::AudioHost&>(none);
        voice_capture_loop(host, shared, hooks, *clock);
      });
  if (!thread) {
    logger()->warn("[voice_wake] not listening: failed to spawn capture thread: {}",
                   thread.error().message);
    return;
  }
  auto handle = std::make_unique<CaptureHandle>();
  handle->shared = shared;
  handle->thread = std::move(*thread);
  handle->endpoint_url = endpoint.first;
  handle->token = endpoint.second;
  state.capture = std::move(handle);
  logger()->info("[voice_wake] capture started");
}

void stop_voice_capture(VoiceWakeState& state) {
  std::lock_guard lock(state.capture_mu);
  auto handle = std::move(state.capture);
  if (!handle) return;
  handle->stop();
  logger()->info("[voice_wake] capture stopped");
}

void emit_voice_wake_state(VoiceWakeState& state) {
  const auto status = voice_wake_status_snapshot(state);
  bool rebuild = false;
  {
    std::lock_guard lock(state.tray_last_mu);
    const std::pair<bool, bool> pair{status.available, status.enabled};
    rebuild = !state.tray_last || *state.tray_last != pair;
    state.tray_last = pair;
  }
  (void)state.app.emit(std::string(kStateEvent), status_json(status));
  if (rebuild && state.services.schedule_tray_rebuild) state.services.schedule_tray_rebuild();
}

std::optional<std::string> set_voice_wake_enabled(VoiceWakeState& state, bool on) {
  state.enabled.store(on);
  std::optional<std::string> error;
  // Written whole beside the old file and renamed over it, so a crash never leaves half a file.
  if (auto dir = pelto::files::ensure_dir(state.settings_path.parent_path(),
                                          pelto::files::kPrivateDirMode);
      !dir) {
    error = dir.error().reason();
  } else if (auto written = pelto::files::write_atomic(
                 state.settings_path, on ? R"({"enabled":true})" : R"({"enabled":false})",
                 pelto::files::kPrivateFileMode);
             !written) {
    error = written.error().reason();
  }
  if (on) {
    state.restart_attempts.store(0);
    start_voice_capture(state);
  } else {
    stop_voice_capture(state);
  }
  emit_voice_wake_state(state);
  if (error) return "failed to save voice-wake setting: " + *error;
  return std::nullopt;
}

void set_voice_wake_degraded(VoiceWakeState& state, std::optional<std::string> value) {
  {
    std::lock_guard lock(state.degraded_mu);
    if (state.degraded == value) return;
    state.degraded = std::move(value);
  }
  emit_voice_wake_state(state);
}

void voice_mic_hold(VoiceWakeState& state, const std::string& label) {
  bool first = false;
  {
    std::lock_guard lock(state.mic_holders_mu);
    first = state.mic_holders.empty();
    state.mic_holders.insert(label);
  }
  if (!first) return;
  stop_voice_capture(state);
  emit_voice_wake_state(state);
}

void release_mic_hold(VoiceWakeState& state, const std::string& label) {
  {
    std::lock_guard lock(state.mic_holders_mu);
    if (state.mic_holders.erase(label) == 0 || !state.mic_holders.empty()) return;
  }
  start_voice_capture(state);
  emit_voice_wake_state(state);
}

void refresh_voice_wake_endpoint(VoiceWakeState& state) {
  auto endpoint = recognize_endpoint(state).value_or(std::pair<std::string, std::string>{});
  {
    std::lock_guard lock(state.capture_mu);
    if (state.capture && state.capture->running() &&
        state.capture->endpoint_url == endpoint.first && state.capture->token == endpoint.second) {
      return;
    }
  }
  stop_voice_capture(state);
  start_voice_capture(state);
  emit_voice_wake_state(state);
}

VoiceWakeStatus voice_wake_configure(VoiceWakeState& state, std::vector<WakeCandidate> list) {
  logger()->info("[voice_wake] {} wake candidates", list.size());
  const bool any = !list.empty();
  {
    std::lock_guard lock(*state.candidates_mu);
    *state.candidates = std::move(list);
  }
  if (any) {
    start_voice_capture(state);
  } else {
    stop_voice_capture(state);
  }
  emit_voice_wake_state(state);
  return voice_wake_status_snapshot(state);
}

std::optional<PendingWake> voice_wake_take_pending(VoiceWakeState& state) {
  return state.pending_wake.take();
}

void ack_pending_wake(VoiceWakeState& state, std::uint64_t id) { state.pending_wake.ack(id); }

void handle_wake_match(const std::weak_ptr<VoiceWakeState>& weak, const WakeWorkerEvent& event) {
  auto state = weak.lock();
  if (!state) return;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, WakeHeard>) {
          (void)state->app.emit(std::string(kHeardEvent), nlohmann::ordered_json(e.text));
        } else if constexpr (std::is_same_v<E, WakeNamed>) {
          announce_wake(*state, e.id, "named", e.match, kNamedEvent);
        } else if constexpr (std::is_same_v<E, WakeReady>) {
          announce_wake(*state, e.id, "ready", e.match, kWakeEvent);
        } else if constexpr (std::is_same_v<E, WakeAbandoned>) {
          logger()->info("[voice_wake] wake abandoned id={}", e.id);
          ack_pending_wake(*state, e.id);
          (void)state->app.emit_to(std::string(kMiniChatLabel), std::string(kAbandonedEvent),
                                   nlohmann::ordered_json(e.id));
        } else if constexpr (std::is_same_v<E, RecognizeFailed>) {
          logger()->warn("[voice_wake] recognize failed: {}", e.kind);
          set_voice_wake_degraded(*state, e.kind);
        } else {
          state->restart_attempts.store(0);
          set_voice_wake_degraded(*state, std::nullopt);
        }
      },
      event);
}

void announce_wake(VoiceWakeState& state, std::uint64_t id, std::string_view phase,
                   const WakeMatch& match, std::string_view event) {
  logger()->info("[voice_wake] wake {} id={} avatar={} name={} command_chars={}", phase, id,
                 match.avatar_id, match.matched_name, count_characters(match.command));
  PendingWake wake{match.avatar_id, match.matched_name, match.command, std::string(phase), id};
  state.pending_wake.store(wake);
  (void)state.app.run_on_main([&app = state.app, present = state.services.present_mini_chat,
                               name = std::string(event),
                               wake = std::move(wake)] { deliver_wake(app, present, name, wake); });
}

void deliver_wake(framework::App& app,
                  const std::function<framework::Result<>()>& present_mini_chat,
                  std::string_view event, const PendingWake& wake) {
  if (present_mini_chat) {
    if (auto shown = present_mini_chat(); !shown) {
      logger()->warn("[voice_wake] could not show mini-chat for a wake: {}", shown.error().message);
    }
  }
  (void)app.emit_to(std::string(kMiniChatLabel), std::string(event), pending_wake_json(wake));
}

}  // namespace pelto::voice_wake
