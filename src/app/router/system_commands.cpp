#include "app/router/system_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "app/net/native_upload.hpp"
#include "common/files/files.hpp"
#include "common/json/json.hpp"
#include "node_runtime/config/system_facts.hpp"

namespace pelto::app {
namespace {

namespace fw = pelto::framework;

constexpr std::size_t kMaxPackageServerBytes = 1 << 20;

bool lists_package_server(const fw::AppConfig& config) {
  constexpr std::string_view kName = "package-server.json";
  for (const auto& path : config.resources) {
    if (path.ends_with(kName)) return true;
  }
  for (const auto& [source, destination] : config.resource_map) {
    if (destination == kName) return true;
  }
  return false;
}

std::optional<std::pair<dev_t, ino_t>> file_identity(const std::string& path) {
  // Non-blocking, so a FIFO without a writer cannot hold the main thread.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

constexpr std::string_view build_target() {
#if defined(__x86_64__) && defined(__linux__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__) && defined(__linux__)
  return "aarch64-unknown-linux-gnu";
#elif defined(__aarch64__) && defined(__APPLE__)
  return "aarch64-apple-darwin";
#elif defined(__x86_64__) && defined(__APPLE__)
  return "x86_64-apple-darwin";
#else
  return "unknown";
#endif
}

}  // namespace

fw::Result<> close_server_windows(fw::App& app) {
  if (auto uploads = app.try_state<NativeUploadState>()) uploads->abort_all();
  for (const char* label : {"mini-chat", "canvas", "approval"}) {
    auto window = app.window(label);
    if (!window) continue;
    if (auto r = window->destroy(); !r) return r;
  }
  return {};
}

fw::Result<> reload_server_windows(fw::App& app, const std::string& caller) {
  for (const auto& label : app.window_labels()) {
    if (label == caller) continue;
    auto window = app.window(label);
    if (!window) continue;
    // The evaluator may answer from another thread; the call waits for each answer in turn.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<fw::Result<fw::Json>> answer;
    window->eval("window.location.reload()", [&](fw::Result<fw::Json> r) {
      std::lock_guard lock(mu);
      answer = std::move(r);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answer.has_value(); });
    if (!*answer) return std::unexpected(answer->error());
  }
  return {};
}

std::string default_resource_dir() {
  if (const char* dir = std::getenv("PELTO_RESOURCE_DIR"); dir && *dir) return dir;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (exe.parent_path() / "resources").string();
}

fw::Result<fw::Json> get_package_server(const fw::App& app) {
  const auto& config = app.config();
  if (!lists_package_server(config)) return fw::Json(nullptr);
  if (config.resource_dir.empty())
    return std::unexpected(std::string("unable to resolve the resource directory"));
  const auto path = std::filesystem::path(config.resource_dir) / "package-server.json";
  auto text = pelto::files::read_bounded(path, kMaxPackageServerBytes);
  if (!text)
    return std::unexpected("无法读取包内服务器配置 " + path.string() + ": " +
                           text.error().reason());
  auto doc = pelto::json::parse(*text);
  if (!doc) return std::unexpected("包内服务器配置无效: " + doc.error().message);
  const auto* base = doc->is_object() ? doc->find("baseUrl") : nullptr;
  if (!base || !base->is_string()) return std::unexpected(std::string("包内服务器地址缺失"));
  const std::string invalid = "包内服务器地址无效";
  auto url = boost::urls::parse_absolute_uri(base->text);
  if (!url) return std::unexpected(invalid);
  const auto scheme = std::string(url->scheme());
  if ((scheme != "http" && scheme != "https") || !url->has_authority() ||
      url->encoded_host().empty() || url->has_userinfo() || url->has_query() ||
      url->has_fragment() || (url->encoded_path() != "/" && !url->encoded_path().empty()))
    return std::unexpected(invalid);
  std::string host;
  for (char c : url->encoded_host())
    host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string origin = scheme + "://" + host;
  if (url->has_port()) {
    auto port = std::string(url->port());
    if (port.size() > 5 || (!port.empty() && std::stoul(port) > 65535))
      return std::unexpected(invalid);
    if (!port.empty()) {
      auto number = std::stoul(port);
      bool default_port =
          (scheme == "http" && number == 80) || (scheme == "https" && number == 443);
      if (!default_port) origin += ":" + std::to_string(number);
    }
  }
  return fw::Json(origin);
}

fw::Json system_info() {
  return fw::Json{{"os", pelto::node_runtime::os_name()},
                  {"arch", pelto::node_runtime::arch_name()},
                  {"target", std::string(build_target())}};
}

bool is_same_file(const std::string& a, const std::string& b) {
  auto first = file_identity(a);
  if (!first) return false;
  auto second = file_identity(b);
  return second && *first == *second;
}

bool ensure_screen_capture_access(desktop::Permissions& permissions) {
  if (permissions.screen_capture_preflight()) return true;
  if (permissions.request_screen_capture()) return true;
  return permissions.probe_window_image();
}

std::string request_microphone_permission(desktop::Permissions& permissions,
                                          std::chrono::milliseconds bound) {
  switch (permissions.microphone_status()) {
    case 0:
      break;
    case 1:
      return "restricted";
    case 3:
      return "authorized";
    default:
      return "denied";
  }
  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> granted;
  };
  auto channel = std::make_shared<Channel>();
  const auto until = std::chrono::steady_clock::now() + bound;
  permissions.request_microphone([channel](bool granted) {
    std::lock_guard lock(channel->mu);
    channel->granted = granted;
    channel->cv.notify_all();
  });
  std::unique_lock lock(channel->mu);
  channel->cv.wait_until(lock, until, [&] { return channel->granted.has_value(); });
  return channel->granted.value_or(false) ? "authorized" : "denied";
}

}  // namespace pelto::app
