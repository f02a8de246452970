#include "platform/desktop/permissions.hpp"

#include <condition_variable>
#include <string_view>

namespace pelto::desktop {

bool SimulatedPermissions::screen_capture_preflight() {
  std::lock_guard lock(mu_);
  ++asked_.screen_preflights;
  return script_.screen_preflight;
}

bool SimulatedPermissions::request_screen_capture() {
  std::lock_guard lock(mu_);
  ++asked_.screen_requests;
  return script_.screen_request;
}

bool SimulatedPermissions::probe_window_image() {
  std::lock_guard lock(mu_);
  ++asked_.screen_probes;
  return script_.screen_probe;
}

bool SimulatedPermissions::accessibility_trusted(bool prompt) {
  std::lock_guard lock(mu_);
  ++(prompt ? asked_.accessibility_prompts : asked_.accessibility_checks);
  return script_.accessibility;
}

int SimulatedPermissions::microphone_status() {
  std::lock_guard lock(mu_);
  return script_.microphone;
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
  if (script_.ae_create != kAeNoErr) return script_.ae_create;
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
  return system_events ? script_.automation : kAeProcNotFound;
}

std::int32_t SimulatedPermissions::ae_dispose_desc(AeDesc& desc) {
  std::lock_guard lock(mu_);
  desc = AeDesc{};
  --asked_.descriptors_live;
  return kAeNoErr;
}

void SimulatedPermissions::set_script(Script script) {
  std::lock_guard lock(mu_);
  script_ = script;
}

SimulatedPermissions::Script SimulatedPermissions::script() const {
  std::lock_guard lock(mu_);
  return script_;
}

SimulatedPermissions::Asked SimulatedPermissions::asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

std::shared_ptr<SimulatedPermissions> simulated_permissions() {
  static const auto permissions = std::make_shared<SimulatedPermissions>();
  return permissions;
}

}  // namespace pelto::desktop
