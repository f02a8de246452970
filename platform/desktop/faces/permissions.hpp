#pragma once
// The privacy permissions as the shell asks for them: screen capture (preflight, request,
// and a 1x1 window-list image as a probe), accessibility trust, the microphone's
// authorisation status with a request answered later on another thread, and the Apple Events
// automation permission for a target (an address descriptor made, asked about and disposed
// of).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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

}  // namespace pelto::desktop
