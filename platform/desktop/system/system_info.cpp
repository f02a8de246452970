#include "platform/desktop/system/system_info.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "common/encoding/encoding.hpp"

namespace pelto::desktop {

namespace {

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Octal escapes (\040 for a blank) as /proc/mounts writes them.
std::string unescape_mount(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits(text.substr(i + 1, 3));
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// File systems that hold no disk: kernel interfaces and memory-backed mounts.
bool is_pseudo(const std::string& type) {
  static const std::set<std::string> kPseudo = {
      "proc",       "sysfs",    "devpts",    "cgroup",      "cgroup2",   "mqueue",
      "securityfs", "debugfs",  "tracefs",   "pstore",      "bpf",       "autofs",
      "configfs",   "fusectl",  "hugetlbfs", "binfmt_misc", "nsfs",      "rpc_pipefs",
      "tmpfs",      "devtmpfs", "ramfs",     "efivarfs",    "selinuxfs", "overlayfs-meta"};
  return kPseudo.contains(type);
}

// sda1 -> sda, nvme0n1p2 -> nvme0n1, mmcblk0p1 -> mmcblk0; the removable flag is per disk.
bool removable_device(const std::string& device) {
  if (device.rfind("/dev/", 0) != 0) return false;
  std::string name = device.substr(5);
  auto flag = [](const std::string& n) {
    std::ifstream in("/sys/block/" + n + "/removable");
    int v = 0;
    return in >> v && v == 1;
  };
  if (std::ifstream("/sys/block/" + name + "/removable")) return flag(name);
  while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
  if (name.size() > 1 && name.back() == 'p' &&
      std::isdigit(static_cast<unsigned char>(name[name.size() - 2]))) {
    name.pop_back();
  }
  return flag(name);
}

}  // namespace

std::optional<std::string> os_release_version(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string v = line.substr(11);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return v;
  }
  return std::nullopt;
}

OsInfo LinuxSystemReader::os() {
  OsInfo info;
  utsname u{};
  if (::uname(&u) == 0) {
    info.name = encoding::utf8_lossy(u.sysname);
    info.kernel = encoding::utf8_lossy(u.release);
    info.hostname = encoding::utf8_lossy(u.nodename);
  }
  if (info.name.empty()) info.name = "Linux";
  std::string release = read_text("/etc/os-release");
  if (release.empty()) release = read_text("/usr/lib/os-release");
  info.version = os_release_version(release);
  return info;
}

std::vector<CpuTimes> LinuxSystemReader::cpu_times() {
  std::vector<CpuTimes> out;
  std::istringstream lines(read_text("/proc/stat"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("cpu", 0) != 0) break;
    std::istringstream f(line);
    std::string label;
    f >> label;
    std::uint64_t v[8] = {};
    for (auto& x : v) f >> x;
    // user nice system idle iowait irq softirq steal
    const std::uint64_t idle = v[3] + v[4];
    std::uint64_t total = 0;
    for (auto x : v) total += x;
    out.push_back({total - idle, total});
  }
  return out;
}

std::vector<CpuInfo> LinuxSystemReader::cpus() {
  std::vector<CpuInfo> out;
  std::istringstream lines(read_text("/proc/cpuinfo"));
  std::string line;
  auto value = [](const std::string& l) {
    const std::size_t colon = l.find(':');
    std::string v = colon == std::string::npos ? "" : l.substr(colon + 1);
    return std::string(encoding::trim_unicode_white_space(v));
  };
  while (std::getline(lines, line)) {
    if (line.rfind("processor", 0) == 0) {
      out.push_back({"cpu" + std::to_string(out.size()), "", 0});
    } else if (!out.empty() && line.rfind("model name", 0) == 0) {
      out.back().brand = value(line);
    } else if (!out.empty() && line.rfind("cpu MHz", 0) == 0) {
      try {
        out.back().frequency_mhz = static_cast<std::uint64_t>(std::stod(value(line)));
      } catch (const std::exception&) {
      }
    }
  }
  return out;
}

MemoryInfo LinuxSystemReader::memory() {
  std::istringstream lines(read_text("/proc/meminfo"));
  std::string key;
  std::uint64_t kb = 0, total = 0, available = 0, swap_total = 0, swap_free = 0;
  std::string unit;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    if (!(f >> key >> kb)) continue;
    if (key == "MemTotal:") total = kb * 1024;
    if (key == "MemAvailable:") available = kb * 1024;
    if (key == "SwapTotal:") swap_total = kb * 1024;
    if (key == "SwapFree:") swap_free = kb * 1024;
  }
  return {total, total > available ? total - available : 0, swap_total, swap_free};
}

std::vector<DiskInfo> LinuxSystemReader::disks() {
  std::vector<DiskInfo> out;
  std::set<std::string> seen;
  std::istringstream lines(read_text("/proc/self/mounts"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string device, mount, type;
    if (!(f >> device >> mount >> type) || is_pseudo(type)) continue;
    mount = unescape_mount(mount);
    if (!seen.insert(mount).second) continue;
    struct statvfs st{};
    if (::statvfs(mount.c_str(), &st) != 0) continue;
    const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    out.push_back({encoding::utf8_lossy(unescape_mount(device)), encoding::utf8_lossy(mount), type,
                   st.f_blocks * unit, st.f_bavail * unit, removable_device(device)});
  }
  return out;
}

std::vector<NetworkInterface> LinuxSystemReader::interfaces() {
  std::vector<NetworkInterface> out;
  std::istringstream lines(read_text("/proc/net/dev"));
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    NetworkInterface n;
    n.name = std::string(encoding::trim_unicode_white_space(line.substr(0, colon)));
    std::istringstream f(line.substr(colon + 1));
    std::uint64_t v[16] = {};
    for (auto& x : v) f >> x;
    n.received_bytes = v[0];
    n.packets_received = v[1];
    n.errors_received = v[2];
    n.transmitted_bytes = v[8];
    n.packets_transmitted = v[9];
    n.errors_transmitted = v[10];
    out.push_back(std::move(n));
  }
  return out;
}

std::int64_t LinuxSystemReader::now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace pelto::desktop
