#pragma once
// The children the subprocess runner has running, and the forwarding of a terminating signal
// to them. Every run holds its own entry in a fixed set of process-wide slots, from before its
// spawn until it ends, and clears only that entry, so runs that overlap never lose each other.
// While forwarding is on (a provider script runs), SIGHUP, SIGINT and SIGTERM first end the
// process group of every listed child, then are raised again under the disposition they had
// before, so the application's own handling of them, or their default action, follows.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace tendril::macos {

inline constexpr std::size_t kActiveChildSlots = 64;

class ActiveChildSlot {
 public:
  // A free entry, taken; none when every entry is taken.
  static std::optional<ActiveChildSlot> claim();
  ~ActiveChildSlot();
  ActiveChildSlot(ActiveChildSlot&& other) noexcept;
  ActiveChildSlot& operator=(ActiveChildSlot&&) = delete;
  ActiveChildSlot(const ActiveChildSlot&) = delete;
  ActiveChildSlot& operator=(const ActiveChildSlot&) = delete;

  // The spawned child, whose pid is also its process group's id.
  void publish(pid_t pid);

 private:
  explicit ActiveChildSlot(std::size_t index);
  std::size_t index_;
  pid_t value_;  // what this run put in its entry
};

// The children the entries name now.
std::vector<pid_t> active_child_pids();

// Forwarding is on while at least one of these lives. The first saves the three signals'
// dispositions and puts the forwarding handler in place of each that is not ignored; the
// last puts the saved ones back where the handler is still in place.
class InterruptForwarding {
 public:
  InterruptForwarding();
  ~InterruptForwarding();
  InterruptForwarding(const InterruptForwarding&) = delete;
  InterruptForwarding& operator=(const InterruptForwarding&) = delete;
};

}  // namespace tendril::macos
