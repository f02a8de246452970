#pragma once
// The workspace face: the running applications, the frontmost one, activation, termination
// and launch.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelto::desktop {

struct RunningApplication {
  pid_t pid = 0;
  std::string name;
  std::optional<std::string> bundle_id;
  bool regular = true;  // a regular application (in the Dock), not a helper
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual std::vector<RunningApplication> running_applications() = 0;
  virtual std::optional<pid_t> frontmost_pid() = 0;
  // False when no running application has the pid.
  virtual bool activate(pid_t pid) = 0;
  virtual bool terminate(pid_t pid) = 0;
  // Starts the named application (or finds it running) and reports on another thread, as the
  // platform does; a scene can make that report late, never or twice.
  virtual void launch(std::string_view name,
                      std::function<void(std::expected<RunningApplication, std::string>)> done) = 0;
};

}  // namespace pelto::desktop
