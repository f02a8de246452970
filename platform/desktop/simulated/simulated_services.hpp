#pragma once
// The simulated desktop services: the notification centre, which records what it was given,
// and the privacy permissions, whose answers tests and the page channel script; and the
// process's instances of them and of the pasteboard, made on first use. With
// PELTO_DESKTOP_SCENE set, the permissions and the pasteboard keep their state in stores in the
// scene's folder, which the processes started from the same scene share (the permission
// helper among them).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/sync/owned_threads.hpp"
#include "platform/desktop/faces/notification_center.hpp"
#include "platform/desktop/faces/permissions.hpp"
#include "platform/desktop/system/pasteboard.hpp"

namespace pelto::desktop {

class SimulatedNotificationCenter final : public NotificationCenter {
 public:
  struct Delivered {
    UserNotification notification;
    bool presented;  // what the delegate answered (false without a delegate)
  };

  std::optional<std::string> bundle_identifier() override;
  bool available() override;
  void register_delegate_class(const std::string& name) override;
  void set_delegate(std::shared_ptr<NotificationDelegate> delegate) override;
  void deliver(const UserNotification& notification) override;

  void set_bundle_identifier(std::optional<std::string> id);
  void set_available(bool available);
  std::vector<Delivered> delivered() const;
  std::vector<std::string> registered_classes() const;
  int delegate_sets() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> bundle_id_;
  bool available_ = true;
  std::shared_ptr<NotificationDelegate> delegate_;
  std::vector<Delivered> delivered_;
  std::vector<std::string> classes_;
  int delegate_sets_ = 0;
};

// The process-wide simulated center. It starts without a bundle identifier, as a bare
// executable has none.
std::shared_ptr<SimulatedNotificationCenter> simulated_notification_center();

class SimulatedPermissions final : public Permissions {
 public:
  struct Script {
    bool screen_preflight = false;
    bool screen_request = false;
    bool screen_probe = false;
    bool accessibility = false;
    int microphone = 0;
    // The answer to a microphone request and how long the user takes; none: never answered.
    std::optional<bool> microphone_answer = false;
    std::chrono::milliseconds microphone_delay{0};
    // What the automation question answers for System Events (any other target: not
    // running), and what making a descriptor answers.
    std::int32_t automation = kAeEventWouldRequireUserConsent;
    std::int32_t ae_create = kAeNoErr;
    // What the permission helper does when it runs (permission_roles.hpp): grants what it is
    // asked for, and answers as the protocol says unless `helper_reply` names a fault:
    // "wrong_operation", "fifth_member", "two_values", "oversized", "version_2",
    // "other_token", or "reject" (exit 3 with `helper_reason` on standard error).
    bool grant_on_request = false;
    std::string helper_reply = "";
    std::string helper_reason = "";
  };
  struct Asked {
    int screen_preflights = 0;
    int screen_requests = 0;
    int screen_probes = 0;
    int accessibility_prompts = 0;  // asks with the prompt
    int accessibility_checks = 0;   // asks without it
    int microphone_requests = 0;
    int automation_checks = 0;   // asks without the prompt
    int automation_prompts = 0;  // asks that may prompt the user
    int descriptors_live = 0;    // made and not yet disposed of
    std::optional<AeDesc> last_target;
  };

  bool screen_capture_preflight() override;
  bool request_screen_capture() override;
  bool probe_window_image() override;
  bool accessibility_trusted(bool prompt) override;
  int microphone_status() override;
  void request_microphone(std::function<void(bool granted)> done) override;
  std::int32_t ae_create_desc(std::uint32_t type, const void* data, std::size_t size,
                              AeDesc& out) override;
  std::int32_t ae_determine_permission_to_automate_target(const AeDesc& target,
                                                          std::uint32_t event_class,
                                                          std::uint32_t event_id,
                                                          bool ask_user_if_needed) override;
  std::int32_t ae_dispose_desc(AeDesc& desc) override;

  SimulatedPermissions() = default;
  // Answers kept in the store of `folder`, which processes started from the same scene share
  // (the microphone's answer and delay stay with this process).
  explicit SimulatedPermissions(std::filesystem::path folder);
  void use_store(std::optional<std::filesystem::path> folder);
  std::optional<std::filesystem::path> store_folder() const;

  void set_script(Script script);
  Script script() const;
  Asked asked() const;

 private:
  // The script as it stands, read from the store when there is one.
  Script current_locked() const;
  void save_locked(const Script& script);

  mutable std::mutex mu_;
  std::optional<std::filesystem::path> store_;
  Script script_;
  Asked asked_;
  // The system's answers, each on a thread of its own as the real completion handler's queue;
  // an answer still pending when the permissions go is dropped, as a user's who never answers.
  pelto::sync::OwnedThreads answers_;
};

// The process-wide simulated permissions: every answer no, the microphone and automation not
// determined; with PELTO_DESKTOP_SCENE set, kept in the store in the scene's folder.
std::shared_ptr<SimulatedPermissions> simulated_permissions();

// The process-wide pasteboard: with PELTO_DESKTOP_SCENE set, the store in the scene's
// folder, which processes started from the same scene share.
std::shared_ptr<Pasteboard> simulated_pasteboard();

}  // namespace pelto::desktop
