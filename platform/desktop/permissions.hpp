#pragma once
// The privacy permissions as the shell asks for them: screen capture (preflight, request,
// and a 1x1 window-list image as a probe), accessibility trust, the microphone's
// authorisation status with a request answered later on another thread, and the Apple Events
// automation permission for a target (an address descriptor made, asked about and disposed
// of). The simulated answers are scripted by tests and the page channel; a store in the
// scene's folder shares them with the processes started from it (the permission helper).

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

namespace pelto::desktop {

// The microphone's authorisation status: not determined (0), restricted (1), denied (2),
// authorised (3).
enum class MicrophoneStatus : int { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

// Apple Events descriptor types and the wildcard event class and id, as four-character codes.
inline constexpr std::uint32_t kTypeApplicationBundleID = 0x62756E64;  // 'bund'
inline constexpr std::uint32_t kTypeWildCard = 0x2A2A2A2A;             // '****'
// The statuses the automation question answers: granted (noErr), refused by the user, not
// asked yet, and no such application running.
inline constexpr std::int32_t kAeNoErr = 0;
inline constexpr std::int32_t kAeEventNotPermitted = -1743;
inline constexpr std::int32_t kAeEventWouldRequireUserConsent = -1744;
inline constexpr std::int32_t kAeProcNotFound = -600;

// An Apple Event descriptor: its type and its bytes; disposing of it empties it.
struct AeDesc {
  std::uint32_t descriptor_type = 0;
  std::vector<std::uint8_t> data;
};

class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual bool screen_capture_preflight() = 0;
  virtual bool request_screen_capture() = 0;
  // A 1x1 image of the on-screen windows at 0,0; true when an image came back (and was
  // released).
  virtual bool probe_window_image() = 0;
  virtual bool accessibility_trusted(bool prompt) = 0;
  virtual int microphone_status() = 0;
  // `done` runs once with the user's answer, on another thread, or never.
  virtual void request_microphone(std::function<void(bool granted)> done) = 0;
  // AECreateDesc, AEDeterminePermissionToAutomateTarget and AEDisposeDesc: OSStatus values.
  virtual std::int32_t ae_create_desc(std::uint32_t type, const void* data, std::size_t size,
                                      AeDesc& out) = 0;
  virtual std::int32_t ae_determine_permission_to_automate_target(const AeDesc& target,
                                                                  std::uint32_t event_class,
                                                                  std::uint32_t event_id,
                                                                  bool ask_user_if_needed) = 0;
  virtual std::int32_t ae_dispose_desc(AeDesc& desc) = 0;
};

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

}  // namespace pelto::desktop
