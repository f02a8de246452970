#include "tendril/macos/system/process/launch_checks.hpp"

#include <array>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "common/encoding/encoding.hpp"

namespace tendril::macos {

namespace fs = std::filesystem;

AdapterResult<Instant> launch_deadline_instant(const Deadline& deadline) {
  const auto at = checked_add(monotonic_now(), deadline_remaining(deadline));
  if (!at)
    return std::unexpected(
        adapter_error(ErrorCode::InvalidArgs, "Launch deadline is out of range"));
  return *at;
}

std::optional<std::string> process_executable_path(dt::ProcessTable& processes, std::int32_t pid) {
  std::array<char, 4096> buffer{};
  const int length = processes.proc_pidpath(pid, buffer.data(), buffer.size());
  if (length <= 0) return std::nullopt;
  return pelto::encoding::utf8_lossy(
      std::string_view(buffer.data(), static_cast<std::size_t>(length)));
}

bool detect_chromium_renderer(dt::ProcessTable& processes, std::int32_t pid) {
  const auto path = process_executable_path(processes, pid);
  if (!path) return false;
  const fs::path macos = fs::path(*path).parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
      bundle.extension() != ".app")
    return false;
  std::error_code ec;
  fs::directory_iterator it(contents / "Frameworks", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "Electron Framework.framework" || name == "Chromium Embedded Framework.framework")
      return true;
  }
  return false;
}

bool launch_times_differ(double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b)) return true;
  const double micros = std::abs(std::round(a * 1e6) - std::round(b * 1e6));
  return micros > 5'000'000.0;
}

}  // namespace tendril::macos
