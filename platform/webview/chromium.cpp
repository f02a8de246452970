#include "platform/webview/chromium.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "common/files/child_wait.hpp"

namespace pelto::webview {

namespace fs = std::filesystem;

namespace {

extern "C" char** environ;

std::optional<fs::path> make_private_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelto-chromium-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return std::nullopt;  // mode 0700
  return fs::path(buf.data());
}

// "<port>\n<path>" once the browser listens.
std::optional<std::pair<int, std::string>> read_active_port(const fs::path& file) {
  std::ifstream in(file);
  std::string port, path;
  if (!std::getline(in, port) || !std::getline(in, path) || path.empty()) return std::nullopt;
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (end == port.c_str() || p <= 0 || p > 65535) return std::nullopt;
  return std::make_pair(static_cast<int>(p), path);
}

std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) {
      if (std::string_view(x).substr(0, x.find('=')) == name) replaced = true;
    }
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// A member of the process group that still runs; those that only wait to be reaped by
// whoever adopted them do not count.
bool group_alive(pid_t group) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> find_chromium() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / "chromium";
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<std::unique_ptr<ChromiumProcess>> ChromiumProcess::launch(ChromiumOptions options) {
  auto program = find_chromium();
  if (!program) {
    return std::unexpected(
        std::string("the Chromium browser is not installed: no 'chromium' program on PATH"));
  }
  auto dir = make_private_dir();
  if (!dir)
    return std::unexpected("cannot create a profile folder for Chromium: " +
                           std::string(std::strerror(errno)));
  std::unique_ptr<ChromiumProcess> process(new ChromiumProcess());
  process->private_dir_ = *dir;
  process->user_data_dir_ = options.user_data_dir ? *options.user_data_dir : *dir / "profile";
  std::error_code ec;
  fs::create_directories(process->user_data_dir_, ec);
  const fs::path active_port = process->user_data_dir_ / "DevToolsActivePort";
  fs::remove(active_port, ec);  // a stale one from an earlier run of this profile

  // The DevTools socket stays closed to web pages: our client sends no Origin, which Chromium
  // accepts without a --remote-allow-origins list.
  std::vector<std::string> args = {program->string(),
                                   "--headless=new",
                                   "--user-data-dir=" + process->user_data_dir_.string(),
                                   "--remote-debugging-port=0",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-gpu",
                                   "--disable-background-networking",
                                   "--disable-breakpad",
                                   "--disable-crash-reporter"};
  // Chromium refuses to start its sandbox as root (containers, CI); everyone else keeps it.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  args.emplace_back("about:blank");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The browser's own temporary files go into the private folder, which goes with it.
  fs::create_directories(*dir / "tmp", ec);
  if (std::ranges::none_of(options.env,
                           [](const std::string& e) { return e.starts_with("TMPDIR="); })) {
    options.env.push_back("TMPDIR=" + (*dir / "tmp").string());
  }
  auto env_strings = merged_environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string log = (*dir / "chromium.log").string();

  const pid_t pid = ::fork();
  if (pid < 0)
    return std::unexpected("cannot start Chromium: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // either side may win the race; both ask for the same
  process->pid_ = pid;

  const auto until = std::chrono::steady_clock::now() + options.startup_timeout;
  std::chrono::milliseconds pause{5};
  while (true) {
    if (auto found = read_active_port(active_port)) {
      process->port_ = found->first;
      process->endpoint_ = "ws://127.0.0.1:" + std::to_string(found->first) + found->second;
      return process;
    }
    if (!process->running()) return std::unexpected(std::string("Chromium exited while starting"));
    if (std::chrono::steady_clock::now() >= until) {
      return std::unexpected(std::string("Chromium did not open its DevTools endpoint in time"));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

bool ChromiumProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void ChromiumProcess::stop() {
  if (pid_ <= 0) return;
  if (reaped_) {
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
    return;
  }
  ::kill(-pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Helpers of the group outlive the browser's own exit for a moment.
  ::kill(-pid_, SIGKILL);
  if (!reaped_) {
    (void)pelto::files::wait_child(pid_);
    reaped_ = true;
  }
  // The group's members are gone (or only wait to be reaped) before the profile is removed.
  const auto group_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (group_alive(pid_) && std::chrono::steady_clock::now() < group_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

ChromiumProcess::~ChromiumProcess() {
  stop();
  std::error_code ec;
  if (!private_dir_.empty()) fs::remove_all(private_dir_, ec);
}

}  // namespace pelto::webview
