#pragma once
// The exclusive right to drive the desktop's input devices: a process-wide flag for the
// threads of one process and an advisory lock on interaction.lock for processes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tendril/core/response/error.hpp"
#include "tendril/core/storage/private_files.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril {

inline constexpr std::string_view kLeaseFdVariable = "TENDRIL_INTERACTION_LEASE_FD";

// Clears the process lease flag when the last copy of the lease goes away.
class ProcessLeaseToken {
 public:
  explicit ProcessLeaseToken(std::uint64_t contention) : contention_(contention) {}
  ~ProcessLeaseToken();
  ProcessLeaseToken(const ProcessLeaseToken&) = delete;
  ProcessLeaseToken& operator=(const ProcessLeaseToken&) = delete;
  std::uint64_t contention() const { return contention_; }

 private:
  std::uint64_t contention_;
};

// Copies share the lease; it is released when the last copy is dropped.
struct InteractionLease {
  Deadline deadline;
  std::shared_ptr<void> attachment;
  std::shared_ptr<FileLockGuard> lock_file;
  std::shared_ptr<ProcessLeaseToken> process_token;
  std::uint64_t contention_count = 0;

  int lock_fd() const { return lock_file ? lock_file->fd.get() : -1; }
};

// Sets the process flag, polling every millisecond until the deadline.
AdapterResult<std::uint64_t> acquire_process_lease(const Deadline& deadline);
void drop_process_lease();
bool process_lease_held();
AdapterError process_lease_timeout_error(const Deadline& deadline, std::uint64_t contention);

AdapterResult<void> check_interaction_runtime_dir(const std::filesystem::path& directory,
                                                  uid_t user_id);
// Takes ownership of the process flag: the lease clears it when released.
InteractionLease interaction_lease_new(const Deadline& deadline, std::uint64_t lock_contention,
                                       UniqueFd lock_fd, std::uint64_t process_contention);

// /tmp/tendril-<effective uid>.
std::filesystem::path interaction_runtime_dir();

// Takes the lease, or adopts the parent's through TENDRIL_INTERACTION_LEASE_FD.
AdapterResult<InteractionLease> acquire_interaction_lease(const Deadline& deadline);
// The same with the runtime directory and the variable's value given (absent: not set).
AdapterResult<InteractionLease> acquire_interaction_lease_in(
    const std::filesystem::path& runtime_dir, const std::optional<std::string>& inherited_fd,
    const Deadline& deadline);

}  // namespace tendril
