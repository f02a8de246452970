#include "tendril/core/session/interaction_lease.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "common/encoding/encoding.hpp"

namespace tendril {
namespace fs = std::filesystem;
namespace {

std::atomic<bool> g_process_lease{false};

AdapterError io_internal(int err) { return io_error_to_adapter_error(io_error_from_errno(err)); }

// Clears the flag on every failure path after it was taken.
struct FlagRelease {
  bool armed = true;
  ~FlagRelease() {
    if (armed) drop_process_lease();
  }
};

AdapterResult<int> parse_lease_fd(const std::string& text) {
  if (!pelto::encoding::is_valid_utf8(text)) {
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs,
                                         "Inherited interaction lease FD must be valid UTF-8"));
  }
  int fd = -1;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // The usual signed parse: an optional sign and digits only; negatives are refused below.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, fd);
  if (begin == end || ec != std::errc() || ptr != end || fd < 0) {
    return std::unexpected(adapter_error(
        ErrorCode::InvalidArgs, "Inherited interaction lease FD must be a nonnegative integer"));
  }
  return fd;
}

}  // namespace

ProcessLeaseToken::~ProcessLeaseToken() { drop_process_lease(); }

AdapterResult<std::uint64_t> acquire_process_lease(const Deadline& deadline) {
  std::uint64_t contention = 0;
  bool expected = false;
  while (!g_process_lease.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
    expected = false;
    const Duration left = deadline_remaining(deadline);
    if (contention != UINT64_MAX) ++contention;
    if (left == Duration{})
      return std::unexpected(process_lease_timeout_error(deadline, contention));
    sleep_for(std::min(left, Duration{0, 1'000'000}));
  }
  if (deadline_remaining(deadline) == Duration{}) {
    drop_process_lease();
    return std::unexpected(process_lease_timeout_error(deadline, contention));
  }
  return contention;
}

void drop_process_lease() { g_process_lease.store(false, std::memory_order_release); }

bool process_lease_held() { return g_process_lease.load(std::memory_order_acquire); }

AdapterError process_lease_timeout_error(const Deadline& deadline, std::uint64_t contention) {
  return with_details(deadline_exceeded_error(deadline),
                      nlohmann::json{{"contention_count", contention},
                                     {"kind", "interaction_process_lock_timeout"}});
}

AdapterResult<void> check_interaction_runtime_dir(const fs::path& directory, uid_t user_id) {
  struct stat st{};
  if (::lstat(directory.c_str(), &st) != 0) return std::unexpected(io_internal(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != user_id) {
    return std::unexpected(
        adapter_error(ErrorCode::Internal,
                      "Interaction runtime directory is not a private user-owned directory"));
  }
  if ((st.st_mode & 0077) != 0 && ::chmod(directory.c_str(), 0700) != 0) {
    return std::unexpected(io_internal(errno));
  }
  return {};
}

InteractionLease interaction_lease_new(const Deadline& deadline, std::uint64_t lock_contention,
                                       UniqueFd lock_fd, std::uint64_t process_contention) {
  InteractionLease lease;
  lease.deadline = deadline;
  lease.lock_file =
      std::make_shared<FileLockGuard>(FileLockGuard{std::move(lock_fd), lock_contention});
  lease.process_token = std::make_shared<ProcessLeaseToken>(process_contention);
  std::uint64_t total = 0;
  lease.contention_count =
      __builtin_add_overflow(process_contention, lock_contention, &total) ? UINT64_MAX : total;
  return lease;
}

fs::path interaction_runtime_dir() {
  return fs::path("/tmp") / ("tendril-" + std::to_string(::geteuid()));
}

AdapterResult<InteractionLease> acquire_interaction_lease(const Deadline& deadline) {
  std::optional<std::string> inherited;
  if (const char* v = std::getenv(std::string(kLeaseFdVariable).c_str())) inherited = v;
  return acquire_interaction_lease_in(interaction_runtime_dir(), inherited, deadline);
}

AdapterResult<InteractionLease> acquire_interaction_lease_in(
    const fs::path& runtime_dir, const std::optional<std::string>& inherited_fd,
    const Deadline& deadline) {
  const fs::path lock_path = runtime_dir / "interaction.lock";
  if (!inherited_fd) {
    auto process = acquire_process_lease(deadline);
    if (!process) return std::unexpected(process.error());
    FlagRelease release;
    struct stat st{};
    if (::lstat(runtime_dir.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(io_internal(errno));
      if (::mkdir(runtime_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(io_internal(errno));
      }
    }
    if (auto ok = check_interaction_runtime_dir(runtime_dir, ::geteuid()); !ok) {
      return std::unexpected(ok.error());
    }
    auto guard = acquire_file_lock(lock_path, deadline, "desktop interaction lease");
    if (!guard) return std::unexpected(guard.error());
    release.armed = false;
    return interaction_lease_new(deadline, guard->contention_count, std::move(guard->fd), *process);
  }

  auto fd_number = parse_lease_fd(*inherited_fd);
  if (!fd_number) return std::unexpected(fd_number.error());
  auto process = acquire_process_lease(deadline);
  if (!process) return std::unexpected(process.error());
  FlagRelease release;
  if (auto ok = check_interaction_runtime_dir(runtime_dir, ::geteuid()); !ok) {
    return std::unexpected(ok.error());
  }
  UniqueFd duplicate(::fcntl(*fd_number, F_DUPFD_CLOEXEC, 3));
  if (!duplicate.valid()) return std::unexpected(io_internal(errno));
  const int flags = ::fcntl(*fd_number, F_GETFD);
  if (flags < 0 || ::fcntl(*fd_number, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return std::unexpected(io_internal(errno));
  }
  if (auto ok = check_private_file_fd(duplicate.get()); !ok) {
    return std::unexpected(io_error_to_adapter_error(ok.error()));
  }
  auto canonical = open_lock_file(lock_path, false);
  if (!canonical) return std::unexpected(io_error_to_adapter_error(canonical.error()));
  struct stat inherited_st{}, canonical_st{};
  if (::fstat(duplicate.get(), &inherited_st) != 0 ||
      ::fstat(canonical->get(), &canonical_st) != 0) {
    return std::unexpected(io_internal(errno));
  }
  if (inherited_st.st_dev != canonical_st.st_dev || inherited_st.st_ino != canonical_st.st_ino) {
    return std::unexpected(
        adapter_error(ErrorCode::PolicyDenied,
                      "Inherited interaction lease does not identify the canonical lock file"));
  }
  auto guard = flock_with_deadline(std::move(duplicate), deadline,
                                   "inherited desktop interaction lease", lock_path);
  canonical->reset();
  if (!guard) return std::unexpected(guard.error());
  release.armed = false;
  return interaction_lease_new(deadline, guard->contention_count, std::move(guard->fd), *process);
}

}  // namespace tendril
