#include "platform/desktop/system/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/encoding/encoding.hpp"

namespace pelto::desktop {

namespace fs = std::filesystem;

namespace {

// One read loop on a plain descriptor: the table reads a few small files per process.
std::optional<std::string> read_all(const fs::path& p, int* err) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::int64_t> read_btime(const fs::path& stat_file) {
  int err = 0;
  auto text = read_all(stat_file, &err);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("btime ", 0) == 0) return std::stoll(line.substr(6));
  }
  return std::nullopt;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

DesktopError errno_error(int err, const fs::path& p) {
  return {
      err == EACCES || err == EPERM ? DesktopError::Code::PermissionDenied : DesktopError::Code::Io,
      p.string() + ": " + std::strerror(err)};
}

// The BSD information record of one process: only the fields the adapter reads are filled.
void fill_bsd_info(const ProcessRecord& r, unsigned char* record) {
  std::memset(record, 0, kProcBsdInfoSize);
  const std::int32_t pid = r.pid;
  const auto seconds = static_cast<std::uint64_t>(r.start.seconds);
  const std::uint64_t micros = r.start.micros;
  std::memcpy(record + kProcBsdInfoPidOffset, &pid, sizeof pid);
  std::memcpy(record + kProcBsdInfoStartSecondsOffset, &seconds, sizeof seconds);
  std::memcpy(record + kProcBsdInfoStartMicrosOffset, &micros, sizeof micros);
}

int fail_with(int err) {
  errno = err;
  return 0;
}

int fail_sysctl(int err) {
  errno = err;
  return -1;
}

}  // namespace

std::string procargs2_record(std::string_view executable, const std::vector<std::string>& args) {
  std::string out(4, '\0');
  const auto count = static_cast<std::int32_t>(args.size());
  std::memcpy(out.data(), &count, sizeof count);
  out.append(executable);
  out.push_back('\0');
  while ((out.size() - 4) % 8 != 0) out.push_back('\0');
  for (const auto& a : args) {
    out.append(a);
    out.push_back('\0');
  }
  return out;
}

int ProcessTable::proc_listpids(std::uint32_t type, std::uint32_t, void* buffer, int buffer_size) {
  if (type != kProcAllPids || buffer_size < 0) {
    errno = EINVAL;
    return -1;
  }
  auto pids = all_pids();
  if (!pids) {
    errno = EIO;
    return -1;
  }
  const auto bytes = static_cast<int>(pids->size() * sizeof(std::int32_t));
  if (!buffer) return bytes;
  const std::size_t fit = static_cast<std::size_t>(buffer_size) / sizeof(std::int32_t);
  const std::size_t n = std::min(fit, pids->size());
  std::memcpy(buffer, pids->data(), n * sizeof(std::int32_t));
  return static_cast<int>(n * sizeof(std::int32_t));
}

int ProcessTable::sysctl(const int* name, unsigned name_length, void* old_value,
                         std::size_t* old_length) {
  std::string value;
  if (name && old_length && name_length == 2 && name[0] == kCtlKern && name[1] == kKernArgmax) {
    const auto limit = static_cast<std::int32_t>(
        std::min<long>(::sysconf(_SC_ARG_MAX), std::numeric_limits<std::int32_t>::max()));
    value.assign(reinterpret_cast<const char*>(&limit), sizeof limit);
  } else if (name && old_length && name_length == 3 && name[0] == kCtlKern &&
             name[1] == kKernProcargs2) {
    auto record = procargs2(name[2]);
    if (!record) return fail_sysctl(EINVAL);
    value = std::move(*record);
  } else {
    return fail_sysctl(EINVAL);
  }
  if (old_value) {
    if (*old_length < value.size()) return fail_sysctl(ENOMEM);
    std::memcpy(old_value, value.data(), value.size());
  }
  *old_length = value.size();
  return 0;
}

std::optional<std::string> ProcessTable::procargs2(std::int32_t pid) {
  auto record = read(pid, true);
  if (!record || !*record || (*record)->uid != ::geteuid() || !(*record)->exe) return std::nullopt;
  return procargs2_record(*(*record)->exe, (*record)->args);
}

std::optional<std::vector<std::int32_t>> ProcessTable::all_pids() {
  auto all = list(false);
  if (!all) return std::nullopt;
  std::vector<std::int32_t> pids;
  for (const auto& r : *all) pids.push_back(r.pid);
  return pids;
}

int ProcessTable::proc_pidinfo(int pid, int flavor, std::uint64_t, void* buffer, int buffer_size) {
  if (flavor != kProcPidTBSDInfo) return fail_with(EINVAL);
  if (!buffer || buffer_size < kProcBsdInfoSize) return fail_with(ENOMEM);
  auto record = read(pid, false);
  if (!record) {
    return fail_with(record.error().code == DesktopError::Code::PermissionDenied ? EPERM : EIO);
  }
  if (!*record) return fail_with(ESRCH);
  fill_bsd_info(**record, static_cast<unsigned char*>(buffer));
  return kProcBsdInfoSize;
}

int ProcessTable::proc_pidpath(int pid, void* buffer, std::uint32_t buffer_size) {
  auto record = read(pid, true);
  if (!record) {
    return fail_with(record.error().code == DesktopError::Code::PermissionDenied ? EPERM : EIO);
  }
  if (!*record) return fail_with(ESRCH);
  if (!(*record)->exe) return fail_with(EPERM);
  const std::string& path = *(*record)->exe;
  if (!buffer || path.size() + 1 > buffer_size) return fail_with(ENOMEM);
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<int>(path.size());
}

int ProcessTable::proc_pidfdinfo(int, int, int, void*, int) {
  errno = EINVAL;
  return 0;
}

std::optional<std::int64_t> boot_time_seconds() {
  static const std::optional<std::int64_t> boot = read_btime("/proc/stat");
  return boot;
}

ProcProcessTable::ProcProcessTable(fs::path root)
    : root_(std::move(root)), ticks_(static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK))) {
  boot_seconds_ = root_ == "/proc" ? boot_time_seconds() : read_btime(root_ / "stat");
}

DesktopResult<std::optional<ProcessRecord>> ProcProcessTable::read(std::int32_t pid, bool details) {
  return read_one(pid, details, details);
}

DesktopResult<std::optional<ProcessRecord>> ProcProcessTable::read_one(std::int32_t pid, bool args,
                                                                       bool paths) {
  if (pid <= 0) return std::nullopt;
  const fs::path dir = root_ / std::to_string(pid);
  int err = 0;
  auto stat = read_all(dir / "stat", &err);
  if (!stat) {
    if (err == ENOENT || err == ESRCH) return std::nullopt;
    return std::unexpected(errno_error(err, dir / "stat"));
  }
  // The name sits in parentheses and may itself hold blanks and parentheses.
  const std::size_t open = stat->find('(');
  const std::size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return std::unexpected(DesktopError::malformed("short stat record"));
  }
  ProcessRecord r;
  r.pid = pid;
  r.name = pelto::encoding::utf8_lossy(std::string_view(*stat).substr(open + 1, close - open - 1));
  std::vector<std::string_view> f;  // f[0] is field 3 (state)
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = rest.find_first_of(" \n");
    if (!rest.empty()) f.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
    if (!rest.empty() && rest.front() == '\n') break;
  }
  std::uint64_t utime = 0, stime = 0, rss_pages = 0, flags = 0;
  if (f.size() < 22 || f[0].size() != 1 || !parse_number(f[1], r.ppid) ||
      !parse_number(f[6], flags) || !parse_number(f[11], utime) || !parse_number(f[12], stime) ||
      !parse_number(f[19], r.start_ticks) || !parse_number(f[20], r.virtual_bytes) ||
      !parse_number(f[21], rss_pages)) {
    return std::unexpected(DesktopError::malformed("short stat record"));
  }
  r.state = f[0][0];
  // PF_EXITING: the kernel is taking the process down.
  constexpr std::uint64_t kExiting = 0x4;
  r.ending = r.state == 'Z' || r.state == 'X' || r.state == 'x' || (flags & kExiting) != 0;
  r.cpu_ticks = utime + stime;
  r.rss_bytes = rss_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  if (boot_seconds_) {
    const std::uint64_t micros = r.start_ticks % ticks_ * 1'000'000 / ticks_;
    r.start = {*boot_seconds_ + static_cast<std::int64_t>(r.start_ticks / ticks_),
               static_cast<std::uint32_t>(micros)};
  }
  if (auto status = read_all(dir / "status", &err)) {
    const std::size_t at = status->find("\nUid:");
    if (at != std::string::npos) {
      std::istringstream uid(status->substr(at + 5));
      uid >> r.uid;
    }
    // The kernel's summed resident set; stat's figure lags behind by per-thread caches.
    if (const std::size_t rss = status->find("\nVmRSS:"); rss != std::string::npos) {
      std::istringstream kb(status->substr(rss + 7));
      std::uint64_t value = 0;
      if (kb >> value) r.rss_bytes = value * 1024;
    }
  }
  if (args) {
    if (auto cmdline = read_all(dir / "cmdline", &err)) {
      std::string_view all(*cmdline);
      while (!all.empty()) {
        const std::size_t end = all.find('\0');
        r.args.push_back(pelto::encoding::utf8_lossy(all.substr(0, end)));
        if (end == std::string_view::npos) break;
        all.remove_prefix(end + 1);
      }
    }
  }
  if (paths) {
    std::error_code ec;
    if (auto exe = fs::read_symlink(dir / "exe", ec); !ec)
      r.exe = pelto::encoding::utf8_lossy(exe.string());
    if (auto cwd = fs::read_symlink(dir / "cwd", ec); !ec)
      r.cwd = pelto::encoding::utf8_lossy(cwd.string());
  }
  return r;
}

std::optional<std::vector<std::int32_t>> ProcProcessTable::all_pids() {
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::int32_t> pids;
  while (const dirent* entry = ::readdir(dir)) {
    std::int32_t pid = 0;
    if (parse_number(std::string_view(entry->d_name), pid) && pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
}

std::optional<std::string> ProcProcessTable::procargs2(std::int32_t pid) {
  // The kernel gives the arguments of this user's processes only: the process folder belongs to
  // the process's effective user.
  const std::string dir = (root_ / std::to_string(pid)).string();
  struct stat st{};
  if (pid <= 0 || ::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  char target[4096];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  int err = 0;
  auto cmdline = read_all(dir + "/cmdline", &err);
  if (!cmdline) return std::nullopt;
  std::vector<std::string> args;
  std::string_view all(*cmdline);
  while (!all.empty()) {
    const std::size_t end = all.find('\0');
    args.emplace_back(all.substr(0, end));
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  return procargs2_record(std::string_view(target, static_cast<std::size_t>(n)), args);
}

DesktopResult<std::vector<ProcessRecord>> ProcProcessTable::list(bool details) {
  std::vector<ProcessRecord> out;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::int32_t pid = 0;
    if (!parse_number(it->path().filename().string(), pid)) continue;
    auto record = read_one(pid, details, false);
    // A process that ended or hides itself while the table is read is left out, and so is
    // one that is ending (exiting, dead, or a zombie its parent has not collected): it runs
    // nothing any more, and a closed application's zombie would make its name ambiguous.
    if (record && *record && !(*record)->ending) out.push_back(std::move(**record));
  }
  if (ec) return std::unexpected(DesktopError::io(ec.message()));
  return out;
}

std::optional<DesktopError> FaultyProcessTable::fault_for(std::int32_t pid) const {
  std::lock_guard lock(mu_);
  auto it = faults_.find(pid);
  if (it == faults_.end()) return std::nullopt;
  if (it->second == DesktopError::Code::PermissionDenied) {
    return DesktopError{it->second, "/proc/" + std::to_string(pid) + "/stat: Permission denied"};
  }
  return DesktopError{it->second, "short stat record"};
}

void FaultyProcessTable::apply(ProcessRecord& record) const {
  std::lock_guard lock(mu_);
  if (auto it = starts_.find(record.pid); it != starts_.end()) record.start = it->second;
  if (auto it = restarts_.find(record.pid); it != restarts_.end())
    record.start.seconds += it->second;
}

DesktopResult<std::vector<ProcessRecord>> FaultyProcessTable::list(bool details) {
  auto all = inner_->list(details);
  if (!all) return all;
  std::vector<ProcessRecord> out;
  for (auto& r : *all) {
    {
      std::lock_guard lock(mu_);
      if (ended_.contains(r.pid)) continue;
    }
    if (auto fault = fault_for(r.pid)) {
      if (fault->code == DesktopError::Code::PermissionDenied) continue;
      return std::unexpected(*fault);
    }
    apply(r);
    out.push_back(std::move(r));
  }
  return out;
}

DesktopResult<std::optional<ProcessRecord>> FaultyProcessTable::read(std::int32_t pid,
                                                                     bool details) {
  {
    std::lock_guard lock(mu_);
    if (ended_.contains(pid)) return std::nullopt;
  }
  if (auto fault = fault_for(pid)) return std::unexpected(*fault);
  auto r = inner_->read(pid, details);
  if (r && *r) apply(**r);
  return r;
}

int FaultyProcessTable::proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer,
                                     int buffer_size) {
  if (flavor == kProcPidListFds) {
    {
      std::lock_guard lock(mu_);
      if (ended_.contains(pid)) return fail_with(ESRCH);
    }
    const int answered = inner_->proc_pidinfo(pid, flavor, arg, buffer, buffer_size);
    std::lock_guard lock(mu_);
    if (restart_after_list_.erase(pid) > 0) restarts_[pid] += 1;
    return answered;
  }
  std::optional<int> cut;
  {
    std::lock_guard lock(mu_);
    auto fault = faults_.find(pid);
    if (fault != faults_.end() && fault->second == DesktopError::Code::Malformed)
      cut = record_bytes_[pid];
  }
  if (!cut) return ProcessTable::proc_pidinfo(pid, flavor, arg, buffer, buffer_size);
  // The record as the kernel would give it, cut short.
  if (flavor != kProcPidTBSDInfo) return fail_with(EINVAL);
  if (!buffer || buffer_size < kProcBsdInfoSize) return fail_with(ENOMEM);
  auto record = inner_->read(pid, false);
  if (!record || !*record) return fail_with(record ? ESRCH : EIO);
  apply(**record);
  fill_bsd_info(**record, static_cast<unsigned char*>(buffer));
  return std::clamp(*cut, 0, kProcBsdInfoSize);
}

int FaultyProcessTable::proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffer_size) {
  return inner_->proc_pidfdinfo(pid, fd, flavor, buffer, buffer_size);
}

void FaultyProcessTable::deny(std::int32_t pid) {
  std::lock_guard lock(mu_);
  faults_[pid] = DesktopError::Code::PermissionDenied;
}

void FaultyProcessTable::truncate(std::int32_t pid, int record_bytes) {
  std::lock_guard lock(mu_);
  faults_[pid] = DesktopError::Code::Malformed;
  record_bytes_[pid] = record_bytes;
}

void FaultyProcessTable::restart(std::int32_t pid, std::int64_t seconds) {
  std::lock_guard lock(mu_);
  restarts_[pid] += seconds;
}

void FaultyProcessTable::end(std::int32_t pid) {
  std::lock_guard lock(mu_);
  ended_[pid] = true;
}

void FaultyProcessTable::restart_after_descriptor_list(std::int32_t pid) {
  std::lock_guard lock(mu_);
  restart_after_list_[pid] = true;
}

int FaultyProcessTable::proc_listpids(std::uint32_t type, std::uint32_t typeinfo, void* buffer,
                                      int buffer_size) {
  {
    std::lock_guard lock(mu_);
    if (!buffer && pid_list_bytes_) return *pid_list_bytes_;
  }
  const int bytes = inner_->proc_listpids(type, typeinfo, buffer, buffer_size);
  if (!buffer || bytes <= 0) return bytes;
  // Ended processes leave the list; the list closes up behind them.
  auto* pids = static_cast<std::int32_t*>(buffer);
  std::size_t kept = 0;
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < static_cast<std::size_t>(bytes) / sizeof(std::int32_t); ++i) {
    if (!ended_.contains(pids[i])) pids[kept++] = pids[i];
  }
  return static_cast<int>(kept * sizeof(std::int32_t));
}

int FaultyProcessTable::sysctl(const int* name, unsigned name_length, void* old_value,
                               std::size_t* old_length) {
  std::optional<std::string> crafted;
  if (name && name_length >= 2 && name[0] == kCtlKern) {
    std::lock_guard lock(mu_);
    if (name[1] == kKernArgmax && argument_limit_fails_) return fail_sysctl(EIO);
    if (name[1] == kKernProcargs2 && name_length == 3) {
      const std::int32_t pid = name[2];
      if (ended_.contains(pid)) return fail_sysctl(EINVAL);
      if (auto f = faults_.find(pid);
          f != faults_.end() && f->second == DesktopError::Code::PermissionDenied)
        return fail_sysctl(EINVAL);
      if (auto c = crafted_.find(pid); c != crafted_.end()) crafted = c->second;
    }
  }
  if (!crafted) return inner_->sysctl(name, name_length, old_value, old_length);
  if (old_value) {
    if (*old_length < crafted->size()) return fail_sysctl(ENOMEM);
    std::memcpy(old_value, crafted->data(), crafted->size());
  }
  *old_length = crafted->size();
  return 0;
}

void FaultyProcessTable::start_at(std::int32_t pid, ProcessStart start) {
  std::lock_guard lock(mu_);
  starts_[pid] = start;
}

void FaultyProcessTable::craft_arguments(std::int32_t pid, std::string record) {
  std::lock_guard lock(mu_);
  crafted_[pid] = std::move(record);
}

void FaultyProcessTable::understate_pid_list(int bytes) {
  std::lock_guard lock(mu_);
  pid_list_bytes_ = bytes;
}

void FaultyProcessTable::fail_argument_limit() {
  std::lock_guard lock(mu_);
  argument_limit_fails_ = true;
}

std::shared_ptr<ProcessTable> system_process_table() {
  static const auto table = std::make_shared<ProcProcessTable>();
  return table;
}

}  // namespace pelto::desktop
