#include "tendril/macos/system/window/screenshots.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>

#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"
#include "platform/desktop/system/tool_table.hpp"
#include "tendril/core/adapter/adapter_helpers.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/system/window/window_bridge.hpp"
#include "tendril/macos/system/window/windows.hpp"

namespace tendril::macos {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLabel = "screencapture";
constexpr std::string_view kRefreshDisplays =
    "Run 'list-displays' to refresh display indexes, then retry.";
constexpr std::string_view kPermissionSuggestion =
    "Run tendril permissions --guide. It opens System Settings > Privacy & Security > Screen "
    "Recording with a guide that shows which app to add.";
constexpr std::size_t kMinPngFileBytes = 24;

AdapterError error_with(ErrorCode code, std::string_view message, std::string_view suggestion) {
  return with_suggestion(adapter_error(code, message), suggestion);
}

AdapterError size_error() {
  return adapter_error(ErrorCode::ActionFailed,
                       "screenshot PNG size is outside the supported 24-byte to 64-MiB range");
}

AdapterError display_gone(std::string_view name) {
  return error_with(ErrorCode::InvalidArgs, fmt::format("Display '{}' is no longer active", name),
                    kRefreshDisplays);
}

// A private folder of its own for one capture, removed with what it holds when the capture
// ends, whatever happened.
class CaptureFolder {
 public:
  static AdapterResult<CaptureFolder> make() {
    static std::atomic<std::uint64_t> counter{0};
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    fs::path folder = temp / fmt::format("tendril-screenshot-{}-{}", ::getpid(), counter++);
    if (::mkdir(folder.c_str(), 0700) != 0) {
      return std::unexpected(adapter_error(ErrorCode::Internal,
                                           "create screenshot temp dir: " + os_error_text(errno)));
    }
    return CaptureFolder(std::move(folder));
  }
  CaptureFolder(CaptureFolder&& other) noexcept : folder_(std::move(other.folder_)) {
    other.folder_.clear();
  }
  CaptureFolder& operator=(CaptureFolder&&) = delete;
  ~CaptureFolder() {
    if (folder_.empty()) return;
    const fs::path file = this->file();
    // A directory or a link at the capture path is taken away as well, never followed.
    if (::unlink(file.c_str()) != 0 && errno == EISDIR) ::rmdir(file.c_str());
    ::rmdir(folder_.c_str());
  }
  fs::path file() const { return folder_ / "capture.png"; }

 private:
  explicit CaptureFolder(fs::path folder) : folder_(std::move(folder)) {}
  fs::path folder_;
};

// Runs screencapture with `args` and the capture file after them, then reads the file back.
AdapterResult<ScreenshotImage> run_capture(std::vector<std::string> args,
                                           const Deadline& deadline) {
  auto folder = CaptureFolder::make();
  if (!folder) return std::unexpected(std::move(folder.error()));
  args.push_back(folder->file().string());
  const SubprocessCommand command{pelto::desktop::tool_path(pelto::desktop::Tool::Screencapture),
                                  std::move(args), std::nullopt, std::nullopt};
  auto output = run_bounded_subprocess(command, kLabel, deadline);
  if (!output) return std::unexpected(std::move(output.error()));
  if (output->status != 0) return std::unexpected(screencapture_failure(*output));
  return read_capture_png(folder->file(), deadline);
}

const RawDisplay* find_display(const std::vector<RawDisplay>& displays, std::string_view name) {
  for (const auto& d : displays) {
    if (d.info.name == name) return &d;
  }
  return nullptr;
}

AdapterResult<ScreenshotImage> capture_display(const Platform& p, const DisplayInfo& expected,
                                               std::size_t caller_index, const Deadline& deadline) {
  if (auto ok = check_deadline(deadline); !ok) return std::unexpected(std::move(ok.error()));
  auto before = active_displays(p.desktop, deadline);
  if (!before) return std::unexpected(std::move(before.error()));
  const RawDisplay* entry = find_display(*before, expected.name);
  if (!entry) return std::unexpected(display_gone(expected.name));
  const std::size_t position = entry->position;
  const double scale = entry->info.scale;
  auto image = run_capture({"-x", "-t", "png", "-D", std::to_string(position + 1)}, deadline);
  if (!image) return image;
  if (auto ok = check_deadline(deadline); !ok) return std::unexpected(std::move(ok.error()));
  // A display exchanged at the same place during the capture must not pass for the one asked.
  auto after = active_displays(p.desktop, deadline);
  if (!after) return std::unexpected(std::move(after.error()));
  if (position >= after->size()) return std::unexpected(display_gone(std::to_string(position)));
  const std::string& now = (*after)[position].info.name;
  if (now != expected.name) {
    return std::unexpected(error_with(ErrorCode::InvalidArgs,
                                      fmt::format("Display at index {} changed from '{}' to '{}'",
                                                  caller_index, expected.name, now),
                                      kRefreshDisplays));
  }
  image->scale = scale;
  return image;
}

AdapterResult<ScreenshotImage> capture_display_at(const Platform& p, std::size_t index,
                                                  const Deadline& deadline) {
  if (auto ok = check_deadline(deadline); !ok) return std::unexpected(std::move(ok.error()));
  auto displays = list_displays(p, deadline);
  if (!displays) return std::unexpected(std::move(displays.error()));
  if (index >= displays->size()) {
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs, "display index out of range"));
  }
  return capture_display(p, (*displays)[index], index, deadline);
}

// The exact window the record names, read again from the window server; it fails once the
// window closed or its owner changed.
AdapterResult<WindowRecord> resolve_exact(const Platform& p, const WindowRecord& window,
                                          const Deadline& deadline) {
  if (deadline_remaining(deadline) == Duration{}) {
    return std::unexpected(deadline_exceeded_error(deadline));
  }
  auto until = ax_deadline_from_budget(deadline);
  if (!until) return std::unexpected(std::move(until.error()));
  auto resolved = resolve_window_id(p, window, *until);
  if (!resolved) return std::unexpected(not_delivered(std::move(resolved.error())));
  auto live = window_record_from_cg_entry(resolved->entry, window.is_focused, std::nullopt,
                                          window.has_ax_window);
  if (live) live->id = window.id;
  return live;
}

AdapterResult<ScreenshotImage> capture_window_screenshot(const Platform& p,
                                                         const WindowRecord& window,
                                                         const Deadline& deadline,
                                                         bool without_shadow) {
  if (!window.process_instance || window.process_instance->empty()) {
    return std::unexpected(error_with(ErrorCode::InvalidArgs,
                                      "Exact window screenshot requires a process instance token",
                                      "Refresh the target with 'list-windows', then retry"));
  }
  auto resolved = resolve_exact(p, window, deadline);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const auto number = parse_window_id(resolved->id);
  if (!number || *number == 0) {
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs,
                                         fmt::format("Invalid window id: '{}'", resolved->id)));
  }
  auto displays = list_displays(p, deadline);
  if (!displays) return std::unexpected(std::move(displays.error()));
  auto chosen = window_display(*displays, *resolved);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  for (int i = 0; i < 2; ++i) {
    if (auto ok = check_deadline(deadline); !ok) return std::unexpected(std::move(ok.error()));
  }
  std::vector<std::string> args = {"-x", "-t", "png", "-l", std::to_string(*number)};
  if (without_shadow) args.insert(args.begin(), "-o");
  auto image = run_capture(std::move(args), deadline);
  if (!image) return image;
  // An owner that exited or was replaced during the capture makes it another window's.
  if (auto again = resolve_exact(p, window, deadline); !again) {
    return std::unexpected(std::move(again.error()));
  }
  image->scale = (*displays)[*chosen].scale;
  return image;
}

}  // namespace

AdapterResult<ScreenshotImage> screenshot(const Platform& p, const ScreenshotTarget& target,
                                          const Deadline& deadline) {
  if (const auto* at = std::get_if<DisplayIndexTarget>(&target)) {
    return capture_display_at(p, at->index, deadline);
  }
  if (std::holds_alternative<MainDisplayTarget>(target)) return capture_display_at(p, 0, deadline);
  if (const auto* display = std::get_if<DisplayTarget>(&target)) {
    return capture_display(p, display->display, display->index, deadline);
  }
  return capture_window_screenshot(p, std::get<WindowShotTarget>(target).window, deadline, false);
}

AdapterResult<ScreenshotImage> screenshot_window(const Platform& p, const WindowRecord& window,
                                                 const Deadline& deadline) {
  return capture_window_screenshot(p, window, deadline, true);
}

AdapterError screencapture_failure(const SubprocessOutput& output) {
  const std::string diagnostic = pelto::encoding::utf8_lossy(output.stderr_bytes) + "\n" +
                                 pelto::encoding::utf8_lossy(output.stdout_bytes);
  const std::string trimmed(pelto::encoding::trim_unicode_white_space(diagnostic));
  const std::string lower = pelto::encoding::ascii_lower(diagnostic);
  for (std::string_view word : {"screen recording", "not authorized", "permission", "denied"}) {
    if (lower.find(word) == std::string::npos) continue;
    return with_error_cause(error_with(ErrorCode::PermDenied, "Screen Recording permission denied",
                                       kPermissionSuggestion),
                            trimmed);
  }
  return with_error_cause(
      adapter_error(ErrorCode::Internal, "screencapture exited with error"),
      trimmed.empty() ? "screencapture produced no diagnostic output" : trimmed);
}

AdapterResult<ScreenshotImage> read_capture_png(const fs::path& file, const Deadline& deadline) {
  if (auto ok = check_deadline(deadline); !ok) return std::unexpected(std::move(ok.error()));
  // Never through a link, and never waiting on a FIFO planted at the path.
  pelto::files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    return std::unexpected(
        adapter_error(ErrorCode::Internal, "open screenshot: " + os_error_text(errno)));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(
        adapter_error(ErrorCode::Internal, "stat screenshot: " + os_error_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        adapter_error(ErrorCode::ActionFailed, "screencapture output is not a regular file"));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kMinPngFileBytes || size > kMaxPngBytes) return std::unexpected(size_error());
  std::string bytes;
  try {
    bytes.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return std::unexpected(adapter_error(ErrorCode::ActionFailed, "screenshot allocation failed"));
  }
  // The file may have changed since fstat: it is read to its end, at most one byte past
  // the bound, bytes beyond the size it had going to the end of the buffer.
  std::size_t got = 0;
  char more[65'536];
  while (got <= kMaxPngBytes) {
    const bool within = got < bytes.size();
    char* at = within ? bytes.data() + got : more;
    const std::size_t room = within ? bytes.size() - got : sizeof more;
    const ssize_t n = ::read(fd.get(), at, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(
          adapter_error(ErrorCode::Internal, "read screenshot: " + os_error_text(errno)));
    }
    if (n == 0) break;
    std::size_t count = static_cast<std::size_t>(n);
    if (!within) {
      count = std::min(count, kMaxPngBytes + 1 - got);
      try {
        bytes.append(more, count);
      } catch (const std::bad_alloc&) {
        return std::unexpected(
            adapter_error(ErrorCode::ActionFailed, "screenshot allocation failed"));
      }
    }
    got += count;
  }
  bytes.resize(got);
  fd.reset();
  if (got < kMinPngFileBytes || got > kMaxPngBytes) return std::unexpected(size_error());
  if (auto ok = check_deadline(deadline); !ok) return std::unexpected(std::move(ok.error()));
  const auto dimensions = png_dimensions(bytes);
  if (!dimensions) {
    return std::unexpected(
        adapter_error(ErrorCode::ActionFailed, "screencapture returned an invalid PNG payload"));
  }
  return ScreenshotImage{std::move(bytes), dimensions->width, dimensions->height, 1};
}

}  // namespace tendril::macos
