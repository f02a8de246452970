#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/desktop/simulated/simulated_services.hpp"

namespace pelto::desktop {

using nlohmann::json;

namespace {

constexpr std::string_view kStoreName = "permissions.json";

}  // namespace

SimulatedPermissions::SimulatedPermissions(std::filesystem::path folder)
    : store_(std::move(folder)) {}

void SimulatedPermissions::use_store(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mu_);
  store_ = std::move(folder);
}

std::optional<std::filesystem::path> SimulatedPermissions::store_folder() const {
  std::lock_guard lock(mu_);
  return store_;
}

SimulatedPermissions::Script SimulatedPermissions::current_locked() const {
  Script s = script_;
  if (!store_) return s;
  std::ifstream in(*store_ / kStoreName);
  const json doc = json::parse(in, nullptr, false);
  if (!doc.is_object()) return s;
  s.screen_preflight = doc.value("screen_preflight", s.screen_preflight);
  s.screen_request = doc.value("screen_request", s.screen_request);
  s.screen_probe = doc.value("screen_probe", s.screen_probe);
  s.accessibility = doc.value("accessibility", s.accessibility);
  s.microphone = doc.value("microphone", s.microphone);
  s.automation = doc.value("automation", s.automation);
  s.ae_create = doc.value("ae_create", s.ae_create);
  s.grant_on_request = doc.value("grant_on_request", s.grant_on_request);
  s.helper_reply = doc.value("helper_reply", s.helper_reply);
  s.helper_reason = doc.value("helper_reason", s.helper_reason);
  return s;
}

void SimulatedPermissions::save_locked(const Script& s) {
  script_ = s;
  if (!store_) return;
  const json doc{{"screen_preflight", s.screen_preflight},
                 {"screen_request", s.screen_request},
                 {"screen_probe", s.screen_probe},
                 {"accessibility", s.accessibility},
                 {"microphone", s.microphone},
                 {"automation", s.automation},
                 {"ae_create", s.ae_create},
                 {"grant_on_request", s.grant_on_request},
                 {"helper_reply", s.helper_reply},
                 {"helper_reason", s.helper_reason}};
  // Written whole and renamed, so a reader in another process never sees half of it.
  const auto temporary = *store_ / (std::string(kStoreName) + "." + std::to_string(::getpid()));
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << doc.dump();
  }
  std::error_code ec;
  std::filesystem::rename(temporary, *store_ / kStoreName, ec);
}

bool SimulatedPermissions::screen_capture_preflight() {
  std::lock_guard lock(mu_);
  ++asked_.screen_preflights;
  return current_locked().screen_preflight;
}

bool SimulatedPermissions::request_screen_capture() {
  std::lock_guard lock(mu_);
  ++asked_.screen_requests;
  return current_locked().screen_request;
}

bool SimulatedPermissions::probe_window_image() {
  std::lock_guard lock(mu_);
  ++asked_.screen_probes;
  return current_locked().screen_probe;
}

bool SimulatedPermissions::accessibility_trusted(bool prompt) {
  std::lock_guard lock(mu_);
  ++(prompt ? asked_.accessibility_prompts : asked_.accessibility_checks);
  return current_locked().accessibility;
}

int SimulatedPermissions::microphone_status() {
  std::lock_guard lock(mu_);
  return current_locked().microphone;
}

void SimulatedPermissions::request_microphone(std::function<void(bool granted)> done) {
  std::optional<bool> answer;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    ++asked_.microphone_requests;
    answer = script_.microphone_answer;
    delay = script_.microphone_delay;
  }
  // A user who never answers: the handler is dropped without being called.
  if (!answer) return;
  // The system answers on a queue of its own, as the real completion handler does.
  (void)answers_.start([done = std::move(done), granted = *answer, delay](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    never.wait_for(lock, stop, delay, [] { return false; });
    if (!stop.stop_requested()) done(granted);
  });
}

std::int32_t SimulatedPermissions::ae_create_desc(std::uint32_t type, const void* data,
                                                  std::size_t size, AeDesc& out) {
  std::lock_guard lock(mu_);
  if (const std::int32_t made = current_locked().ae_create; made != kAeNoErr) return made;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.descriptor_type = type;
  out.data.assign(bytes, bytes + size);
  ++asked_.descriptors_live;
  return kAeNoErr;
}

std::int32_t SimulatedPermissions::ae_determine_permission_to_automate_target(
    const AeDesc& target, std::uint32_t, std::uint32_t, bool ask_user_if_needed) {
  std::lock_guard lock(mu_);
  ++(ask_user_if_needed ? asked_.automation_prompts : asked_.automation_checks);
  asked_.last_target = target;
  static constexpr std::string_view kSystemEvents = "com.apple.systemevents";
  const bool system_events = target.descriptor_type == kTypeApplicationBundleID &&
                             std::string_view(reinterpret_cast<const char*>(target.data.data()),
                                              target.data.size()) == kSystemEvents;
  return system_events ? current_locked().automation : kAeProcNotFound;
}

std::int32_t SimulatedPermissions::ae_dispose_desc(AeDesc& desc) {
  std::lock_guard lock(mu_);
  desc = AeDesc{};
  --asked_.descriptors_live;
  return kAeNoErr;
}

void SimulatedPermissions::set_script(Script script) {
  std::lock_guard lock(mu_);
  save_locked(script);
}

SimulatedPermissions::Script SimulatedPermissions::script() const {
  std::lock_guard lock(mu_);
  return current_locked();
}

SimulatedPermissions::Asked SimulatedPermissions::asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

}  // namespace pelto::desktop
