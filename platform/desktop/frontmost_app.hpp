#pragma once
// The workspace's frontmost application, as the approval window needs it to hand the
// keyboard focus back: who is in front, whether a process still runs as an application,
// activating it, and deactivating this application. The simulated workspace records
// every request so tests can see where the focus went.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace pelto::desktop {

class FrontmostApp {
 public:
  virtual ~FrontmostApp() = default;
  // The process id of the frontmost application, or nothing when none is in front.
  virtual std::optional<std::int64_t> frontmost_pid() = 0;
  // Whether a running application has this process id.
  virtual bool is_running(std::int64_t pid) = 0;
  // Activates the application; false when the workspace refused.
  virtual bool activate(std::int64_t pid, unsigned options) = 0;
  // Asks the workspace to deactivate this application.
  virtual void deactivate_self() = 0;
};

// Activation option: activate ignoring other applications.
inline constexpr unsigned kActivateIgnoringOtherApps = 2;

class SimulatedWorkspace final : public FrontmostApp {
 public:
  struct Activation {
    std::int64_t pid;
    unsigned options;
    bool operator==(const Activation&) const = default;
  };

  std::optional<std::int64_t> frontmost_pid() override;
  bool is_running(std::int64_t pid) override;
  bool activate(std::int64_t pid, unsigned options) override;
  void deactivate_self() override;

  // Scene set-up: a running application, its end, and who is in front.
  void add_application(std::int64_t pid);
  void remove_application(std::int64_t pid);
  void set_frontmost(std::optional<std::int64_t> pid);

  std::vector<Activation> activations() const;
  int deactivations() const;

 private:
  mutable std::mutex mu_;
  std::set<std::int64_t> running_;
  std::optional<std::int64_t> frontmost_;
  std::vector<Activation> activations_;
  int deactivations_ = 0;
};

// The process-wide simulated workspace; this process counts as a running application.
std::shared_ptr<SimulatedWorkspace> simulated_workspace();

}  // namespace pelto::desktop
