#pragma once
// The workspace face, shaped as the application framework's objects are: the shared workspace
// with its running applications (objects of the framework's object model, each of its class),
// the frontmost one, where an application lives by bundle identifier or by name, opening one
// with a configuration and a completion that runs on another thread, the screens, and the
// process's threading state. A call may raise a framework exception (NsException) as the real
// framework can; the code that calls the framework catches it. Approval focus, the automation
// adapter and computer use read one workspace, so they see one frontmost application.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelto::desktop {

// A framework exception, thrown by value.
struct NsException {
  std::string name;
  std::optional<std::string> reason;
};

// Any object of the framework's object model; its class says what it is.
class NsObject {
 public:
  virtual ~NsObject() = default;
  virtual std::string_view class_name() const = 0;
};

// The application activation policy; a workspace may report a value outside these three.
using ActivationPolicy = std::int64_t;
inline constexpr ActivationPolicy kActivationPolicyRegular = 0;
inline constexpr ActivationPolicy kActivationPolicyAccessory = 1;
inline constexpr ActivationPolicy kActivationPolicyProhibited = 2;

// Activation option: activate ignoring other applications.
inline constexpr unsigned kActivateIgnoringOtherApps = 2;

inline constexpr std::string_view kRunningApplicationClass = "NSRunningApplication";

// One running application. Its properties stay readable after it terminated.
class NsRunningApplication : public NsObject {
 public:
  std::string_view class_name() const override { return kRunningApplicationClass; }
  virtual pid_t process_identifier() const = 0;
  virtual std::optional<std::string> localized_name() const = 0;
  virtual std::optional<std::string> bundle_identifier() const = 0;
  // The executable's file URL, as its path.
  virtual std::optional<std::string> executable_url() const = 0;
  virtual ActivationPolicy activation_policy() const = 0;
  // The launch date in seconds since 1970-01-01 UTC.
  virtual std::optional<double> launch_date() const = 0;
  virtual bool terminated() const = 0;
  virtual bool finished_launching() const = 0;
  // False when the application refused (or has ended).
  virtual bool activate(unsigned options) = 0;
  virtual bool terminate() = 0;
  virtual bool force_terminate() = 0;
};

// How an application is opened.
struct NsOpenConfiguration {
  bool activates = true;
  bool prompts_user_if_needed = true;
  bool allows_running_application_substitution = true;
  bool creates_new_application_instance = false;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
};

struct NsError {
  std::optional<std::string> localized_description;
};

// The completion of an open: the application or an error, on a thread the workspace chooses.
// The workspace lets go of the completion (and what it holds) once it will call it no more.
using NsOpenCompletion =
    std::function<void(std::shared_ptr<NsRunningApplication>, std::optional<NsError>)>;

// A rectangle in points with the origin at the bottom-left corner of the main screen, y upward.
struct NsRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct NsScreen {
  // The device description's "NSScreenNumber": the display's id.
  std::optional<std::uint32_t> screen_number;
  NsRect frame;
  NsRect visible_frame;  // without the menu bar and the Dock
};

// A thread of the framework; starting one is what puts the framework into multithreaded mode.
class NsThread {
 public:
  virtual ~NsThread() = default;
  virtual void start() = 0;
  virtual bool finished() = 0;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Nothing when the framework gives no list.
  virtual std::optional<std::vector<std::shared_ptr<NsObject>>> running_applications() = 0;
  // Null when no application is in front.
  virtual std::shared_ptr<NsObject> frontmost_application() = 0;
  // Null when no running application has the pid (this process is one).
  virtual std::shared_ptr<NsRunningApplication> running_application_with_pid(pid_t pid) = 0;
  // Where the application with the bundle identifier lives, as its bundle's path.
  virtual std::optional<std::string> url_for_application_with_bundle_identifier(
      std::string_view bundle_identifier) = 0;
  // The full path of the application named by `name` (a name or a path).
  virtual std::optional<std::string> full_path_for_application(std::string_view name) = 0;
  virtual void open_application(const std::string& url, const NsOpenConfiguration& configuration,
                                NsOpenCompletion completion) = 0;
  // This application gives up the front.
  virtual void deactivate_current_application() = 0;
  virtual std::vector<NsScreen> screens() = 0;

  // The process's threads as the framework sees them.
  virtual bool is_multithreaded() = 0;
  // Null when the framework gives no thread.
  virtual std::shared_ptr<NsThread> new_thread(std::function<void()> body) = 0;
  virtual bool is_main_thread() = 0;
  // Runs the current run loop once in the default mode for at most `seconds`.
  virtual void run_loop_once(double seconds) = 0;
};

}  // namespace pelto::desktop
