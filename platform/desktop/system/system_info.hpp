#pragma once
// The system-information reader the process and device domains read: the operating system,
// processor times and descriptions, memory and swap, mounted disks, network interfaces and
// the process table. The Linux reader takes them from uname, /etc/os-release, /proc and
// /sys; tests give the domains scripted readers for the cases a real machine cannot show.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/system/processes.hpp"

namespace pelto::desktop {

struct OsInfo {
  std::string name;                    // the kernel's system name ("Linux")
  std::optional<std::string> version;  // the product version (os-release VERSION_ID)
  std::optional<std::string> kernel;   // the kernel release
  std::optional<std::string> hostname;
};

// Cumulative processor time in ticks: all of it, and the part that was not idle.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

struct CpuInfo {
  std::string name;   // "cpu0", ...
  std::string brand;  // the model name
  std::uint64_t frequency_mhz = 0;
};

struct MemoryInfo {
  std::uint64_t total = 0;
  std::uint64_t used = 0;  // total - available
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
};

struct DiskInfo {
  std::string name;  // the mounted device
  std::string mount_point;
  std::string file_system;
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  bool removable = false;
};

struct NetworkInterface {
  std::string name;
  std::uint64_t received_bytes = 0, transmitted_bytes = 0;
  std::uint64_t packets_received = 0, packets_transmitted = 0;
  std::uint64_t errors_received = 0, errors_transmitted = 0;
};

class SystemReader {
 public:
  virtual ~SystemReader() = default;
  virtual OsInfo os() = 0;
  // All processors together first, then one entry per logical processor.
  virtual std::vector<CpuTimes> cpu_times() = 0;
  virtual std::vector<CpuInfo> cpus() = 0;
  virtual MemoryInfo memory() = 0;
  virtual std::vector<DiskInfo> disks() = 0;
  virtual std::vector<NetworkInterface> interfaces() = 0;
  virtual ProcessTable& processes() = 0;
  // Unix time now, in seconds.
  virtual std::int64_t now_seconds() = 0;
};

class LinuxSystemReader final : public SystemReader {
 public:
  explicit LinuxSystemReader(std::shared_ptr<ProcessTable> processes = system_process_table())
      : processes_(std::move(processes)) {}
  OsInfo os() override;
  std::vector<CpuTimes> cpu_times() override;
  std::vector<CpuInfo> cpus() override;
  MemoryInfo memory() override;
  std::vector<DiskInfo> disks() override;
  std::vector<NetworkInterface> interfaces() override;
  ProcessTable& processes() override { return *processes_; }
  std::int64_t now_seconds() override;

 private:
  std::shared_ptr<ProcessTable> processes_;
};

// The os-release VERSION_ID of `text` (quotes removed), or nothing.
std::optional<std::string> os_release_version(std::string_view text);

}  // namespace pelto::desktop
