#pragma once
// The process table as the kernel tells it, read from Linux's /proc: identities (pid and
// start time, with the boot time read once per process so start times never drift between
// reads), names, states, CPU time, memory, arguments, executable and working directory, and
// libproc's process information calls over them: the BSD information record, the descriptor
// list and a socket's information (from /proc/<pid>/fd and the pid's TCP tables), libproc's pid
// list, and the kernel's argument size limit and argument records (sysctl). A fault table in
// front of any table makes permission errors, short records, restarts under the same pid,
// ended processes and crafted argument records happen on demand.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/faces/desktop_error.hpp"

namespace pelto::desktop {

// A process's start, as Unix time.
struct ProcessStart {
  std::int64_t seconds = 0;
  std::uint32_t micros = 0;
  bool operator==(const ProcessStart&) const = default;
};

struct ProcessRecord {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::uint32_t uid = 0;        // real uid
  std::string name;             // the kernel's short name (comm), lossy UTF-8
  char state = '?';             // the kernel's state letter
  bool ending = false;          // exiting, dead, or a zombie not yet collected
  std::uint64_t cpu_ticks = 0;  // user + system time in clock ticks
  std::uint64_t rss_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t start_ticks = 0;  // clock ticks after boot
  ProcessStart start;
  // Read only when details are asked for (a listing reads the arguments only); absent when
  // they cannot be read.
  std::vector<std::string> args;
  std::optional<std::string> exe;
  std::optional<std::string> cwd;
};

// libproc's flavour of the process information call that answers the BSD information
// record: 136 bytes, with the pid (signed 32-bit) at byte 12 and the start's seconds and
// microseconds (64-bit each) at bytes 120 and 128.
inline constexpr int kProcPidTBSDInfo = 3;
inline constexpr int kProcBsdInfoSize = 136;
inline constexpr int kProcBsdInfoPidOffset = 12;
inline constexpr int kProcBsdInfoStartSecondsOffset = 120;
inline constexpr int kProcBsdInfoStartMicrosOffset = 128;

// libproc's descriptor list: proc_pidinfo's flavour 1 fills the buffer with 8-byte entries of
// a descriptor number (signed 32-bit) and its type (unsigned 32-bit).
inline constexpr int kProcPidListFds = 1;
inline constexpr int kProcFdInfoSize = 8;
inline constexpr std::uint32_t kProxFdTypeVnode = 1;
inline constexpr std::uint32_t kProxFdTypeSocket = 2;
inline constexpr std::uint32_t kProxFdTypePipe = 6;

// The socket information of one descriptor: proc_pidfdinfo's flavour 3 fills a 792-byte
// record, zero except for these fields: the socket kind (signed 32-bit at byte 256: 2 for
// TCP, 1 for another IP socket), the local port (signed 32-bit at byte 268, the port in
// network byte order in its low 16 bits), the IP version flags (a byte at 288: 1 IPv4,
// 2 IPv6), the local address (16 bytes at 312; an IPv4 address is the last four, in network
// byte order) and the TCP state (signed 32-bit at byte 344: 1 listening, as macOS numbers the
// states). A descriptor that is not a socket is refused with EBADF.
inline constexpr int kProcPidFdSocketInfo = 3;
inline constexpr int kSocketFdInfoSize = 792;
inline constexpr int kSocketKindOffset = 256;
inline constexpr int kSocketLocalPortOffset = 268;
inline constexpr int kSocketIpFlagsOffset = 288;
inline constexpr int kSocketLocalAddressOffset = 312;
inline constexpr int kSocketTcpStateOffset = 344;
inline constexpr std::int32_t kSocketKindIn = 1;
inline constexpr std::int32_t kSocketKindTcp = 2;
inline constexpr std::uint8_t kSocketIpV4 = 1;
inline constexpr std::uint8_t kSocketIpV6 = 2;
inline constexpr std::int32_t kTcpStateListen = 1;

// proc_listpids's type for every process.
inline constexpr std::uint32_t kProcAllPids = 1;
// sysctl names: {CTL_KERN, KERN_ARGMAX} and {CTL_KERN, KERN_PROCARGS2, pid}.
inline constexpr int kCtlKern = 1;
inline constexpr int kKernArgmax = 8;
inline constexpr int kKernProcargs2 = 49;

// A process's argument record as KERN_PROCARGS2 gives it: the argument count (signed 32-bit),
// the executable path and its NUL, NULs up to the next multiple of 8 counted from the end of
// the count, then each argument with its NUL.
std::string procargs2_record(std::string_view executable, const std::vector<std::string>& args);

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every process the table can read; processes that end while it is read, and those that
  // are ending (zombies among them), are left out.
  virtual DesktopResult<std::vector<ProcessRecord>> list(bool details) = 0;
  // Nothing when no process has the pid.
  virtual DesktopResult<std::optional<ProcessRecord>> read(std::int32_t pid, bool details) = 0;
  virtual std::uint64_t ticks_per_second() const = 0;
  // proc_pidinfo: fills `buffer` with the flavour's record of `pid` and answers the bytes
  // written, or 0 with errno set: ESRCH for no such process, EPERM when the record may not be
  // read, EINVAL for another flavour, ENOMEM for a buffer shorter than the record, EIO when
  // the record cannot be read. The descriptor list stops where the buffer is full.
  virtual int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer, int buffer_size);
  // proc_pidpath: the executable's path and a NUL in `buffer`, answering the path's length, or 0
  // with errno set (ESRCH for no such process, EPERM, ENOMEM for a buffer too short).
  virtual int proc_pidpath(int pid, void* buffer, std::uint32_t buffer_size);
  // proc_pidfdinfo: the flavour's record of one descriptor of `pid`, the same way (EBADF: no
  // such descriptor, or not a socket).
  virtual int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffer_size);
  // proc_listpids: with a null buffer, the bytes the list takes now; with one, as many pids
  // (4 bytes each, in the kernel's order) as fit and the bytes written, which are the whole
  // buffer when more did not fit. -1 with errno set (EINVAL for another type).
  virtual int proc_listpids(std::uint32_t type, std::uint32_t typeinfo, void* buffer,
                            int buffer_size);
  // sysctl for the two names above: 0 with the value and its length, or -1 with errno set:
  // EINVAL for another user's process, one that has gone or another name, ENOMEM for a buffer
  // shorter than the value.
  virtual int sysctl(const int* name, unsigned name_length, void* old_value,
                     std::size_t* old_length);

 protected:
  // The argument record of a readable process of this user.
  virtual std::optional<std::string> procargs2(std::int32_t pid);
  virtual std::optional<std::vector<std::int32_t>> all_pids();
};

// /proc (or another folder of the same layout, for tests).
class ProcProcessTable final : public ProcessTable {
 public:
  explicit ProcProcessTable(std::filesystem::path root = "/proc");
  DesktopResult<std::vector<ProcessRecord>> list(bool details) override;
  DesktopResult<std::optional<ProcessRecord>> read(std::int32_t pid, bool details) override;
  std::uint64_t ticks_per_second() const override { return ticks_; }
  int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer, int buffer_size) override;
  int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffer_size) override;

 protected:
  std::optional<std::string> procargs2(std::int32_t pid) override;
  std::optional<std::vector<std::int32_t>> all_pids() override;

 private:
  DesktopResult<std::optional<ProcessRecord>> read_one(std::int32_t pid, bool args, bool paths);

  std::filesystem::path root_;
  std::uint64_t ticks_;
  std::optional<std::int64_t> boot_seconds_;
};

// Faults put in front of another table.
class FaultyProcessTable final : public ProcessTable {
 public:
  explicit FaultyProcessTable(std::shared_ptr<ProcessTable> inner) : inner_(std::move(inner)) {}
  DesktopResult<std::vector<ProcessRecord>> list(bool details) override;
  DesktopResult<std::optional<ProcessRecord>> read(std::int32_t pid, bool details) override;
  std::uint64_t ticks_per_second() const override { return inner_->ticks_per_second(); }
  int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer, int buffer_size) override;
  int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffer_size) override;
  int proc_listpids(std::uint32_t type, std::uint32_t typeinfo, void* buffer,
                    int buffer_size) override;
  int sysctl(const int* name, unsigned name_length, void* old_value,
             std::size_t* old_length) override;

  // The next reads of `pid` fail with permission denied (EPERM) / a malformed record (a
  // process information record cut to `record_bytes`).
  void deny(std::int32_t pid);
  void truncate(std::int32_t pid, int record_bytes = 100);
  // The pid now names another process: its start moves by `seconds`.
  void restart(std::int32_t pid, std::int64_t seconds = 1);
  // The pid reads as gone (ESRCH).
  void end(std::int32_t pid);
  // The pid names another process once its descriptor list has been read.
  void restart_after_descriptor_list(std::int32_t pid);
  // The pid's process reads as started at `start`.
  void start_at(std::int32_t pid, ProcessStart start);
  // The pid's argument record is these bytes.
  void craft_arguments(std::int32_t pid, std::string record);
  // The pid list's size probe answers this many bytes; the argument size limit reads fail.
  void understate_pid_list(int bytes);
  void fail_argument_limit();

 private:
  std::optional<DesktopError> fault_for(std::int32_t pid) const;
  void apply(ProcessRecord& record) const;

  std::shared_ptr<ProcessTable> inner_;
  mutable std::mutex mu_;
  std::map<std::int32_t, DesktopError::Code> faults_;
  std::map<std::int32_t, int> record_bytes_;
  std::map<std::int32_t, std::int64_t> restarts_;
  std::map<std::int32_t, bool> ended_;
  std::map<std::int32_t, bool> restart_after_list_;
  std::map<std::int32_t, std::string> crafted_;
  std::map<std::int32_t, ProcessStart> starts_;
  std::optional<int> pid_list_bytes_;
  bool argument_limit_fails_ = false;
};

// The boot time from /proc/stat's "btime", read once per process.
std::optional<std::int64_t> boot_time_seconds();

// The process-wide table over /proc.
std::shared_ptr<ProcessTable> system_process_table();

}  // namespace pelto::desktop
