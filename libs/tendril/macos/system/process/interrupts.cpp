#include "tendril/macos/system/process/interrupts.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace tendril::macos {

namespace {

// 0: free; -1: taken by a run that has not spawned yet; above 0: the child's pid.
constexpr pid_t kFree = 0;
constexpr pid_t kClaimed = -1;
std::atomic<pid_t> g_slots[kActiveChildSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free, "read from a signal handler");

constexpr int kForwarded[] = {SIGHUP, SIGINT, SIGTERM};
constexpr int kForwardedCount = 3;
constexpr int kPasses = 40;
constexpr long kPassNanos = 50'000'000;

// Written under g_install_mu while the handler is not installed; read by the handler.
struct sigaction g_saved[kForwardedCount];
bool g_installed[kForwardedCount];
std::mutex g_install_mu;
int g_holders = 0;

void sleep_pass() {
  timespec left{0, kPassNanos};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Only calls that are safe in a signal handler: atomic loads, kill, waitpid, nanosleep.
void end_listed_groups() {
  pid_t groups[kActiveChildSlots];
  std::size_t count = 0;
  for (auto& slot : g_slots) {
    const pid_t pid = slot.load(std::memory_order_acquire);
    if (pid <= 0) continue;
    groups[count++] = pid;
    ::kill(-pid, SIGTERM);
  }
  for (int pass = 0; pass < kPasses && count > 0; ++pass) {
    std::size_t alive = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // The group's members that are this process's children, the leader among them.
      while (::waitpid(-groups[i], nullptr, WNOHANG) > 0) {
      }
      if (::kill(-groups[i], 0) == 0) groups[alive++] = groups[i];
    }
    count = alive;
    if (count > 0) sleep_pass();
  }
  for (std::size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
}

int forwarded_index(int signal) {
  for (int i = 0; i < kForwardedCount; ++i) {
    if (kForwarded[i] == signal) return i;
  }
  return -1;
}

void forward_interrupt(int signal) {
  const int saved_errno = errno;
  end_listed_groups();
  const int i = forwarded_index(signal);
  // Raised while the handler runs, the signal is delivered once it returns, to the saved
  // disposition: the application's handler, or the default action that ends the process.
  if (i >= 0) ::sigaction(signal, &g_saved[i], nullptr);
  ::raise(signal);
  errno = saved_errno;
}

bool is_forwarding(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == forward_interrupt;
}

bool is_ignored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

void install() {
  struct sigaction forwarding{};
  forwarding.sa_handler = forward_interrupt;
  forwarding.sa_flags = SA_RESTART;
  ::sigemptyset(&forwarding.sa_mask);
  for (int signal : kForwarded) ::sigaddset(&forwarding.sa_mask, signal);
  for (int i = 0; i < kForwardedCount; ++i) {
    g_installed[i] = false;
    if (::sigaction(kForwarded[i], nullptr, &g_saved[i]) != 0 || is_ignored(g_saved[i])) continue;
    g_installed[i] = ::sigaction(kForwarded[i], &forwarding, nullptr) == 0;
  }
}

void uninstall() {
  for (int i = 0; i < kForwardedCount; ++i) {
    if (!g_installed[i]) continue;
    struct sigaction current{};
    // A handler the application set meanwhile stays; so does the saved one a signal put back.
    if (::sigaction(kForwarded[i], nullptr, &current) == 0 && is_forwarding(current)) {
      ::sigaction(kForwarded[i], &g_saved[i], nullptr);
    }
    g_installed[i] = false;
  }
}

}  // namespace

std::optional<ActiveChildSlot> ActiveChildSlot::claim() {
  for (std::size_t i = 0; i < kActiveChildSlots; ++i) {
    pid_t expected = kFree;
    if (g_slots[i].compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) {
      return ActiveChildSlot(i);
    }
  }
  return std::nullopt;
}

ActiveChildSlot::ActiveChildSlot(std::size_t index) : index_(index), value_(kClaimed) {}

ActiveChildSlot::ActiveChildSlot(ActiveChildSlot&& other) noexcept
    : index_(other.index_), value_(other.value_) {
  other.index_ = kActiveChildSlots;
}

ActiveChildSlot::~ActiveChildSlot() {
  // Only this run's own value is cleared: an entry is never emptied under another run.
  if (index_ < kActiveChildSlots) {
    g_slots[index_].compare_exchange_strong(value_, kFree, std::memory_order_acq_rel);
  }
}

void ActiveChildSlot::publish(pid_t pid) {
  value_ = pid;
  g_slots[index_].store(pid, std::memory_order_release);
}

std::vector<pid_t> active_child_pids() {
  std::vector<pid_t> pids;
  for (const auto& slot : g_slots) {
    const pid_t pid = slot.load(std::memory_order_acquire);
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

InterruptForwarding::InterruptForwarding() {
  std::lock_guard lock(g_install_mu);
  if (g_holders++ == 0) install();
}

InterruptForwarding::~InterruptForwarding() {
  std::lock_guard lock(g_install_mu);
  if (--g_holders == 0) uninstall();
}

}  // namespace tendril::macos
