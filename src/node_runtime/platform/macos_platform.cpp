#include "node_runtime/platform/macos_platform.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/async/blocking.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"
#include "node_runtime/platform/child_process.hpp"
#include "platform/desktop/system/tool_table.hpp"

extern char** environ;

namespace pelto::node_runtime::platform {

namespace fs = std::filesystem;
using pelto::async::Task;

// ---- helpers ------------------------------------------------------------

std::string utf8_lossy(std::string_view bytes) { return pelto::encoding::utf8_lossy(bytes); }

bool is_executable_file(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

namespace {

bool exists_following_links(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

std::size_t component_count(const fs::path& p) {
  std::size_t n = 0;
  for (const auto& part : p) {
    if (!part.empty()) ++n;
  }
  return n;
}

// A version directory name such as "v18.20.0" as numbers; nothing when it is not one.
std::optional<std::vector<std::uint64_t>> version_numbers(std::string name) {
  if (!name.empty() && (name[0] == 'v' || name[0] == 'V')) name.erase(0, 1);
  if (name.empty()) return std::nullopt;
  std::vector<std::uint64_t> parts;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    const std::size_t dot = std::min(name.find('.', pos), name.size());
    const std::string piece = name.substr(pos, dot - pos);
    if (piece.empty() || piece.size() > 18 ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    parts.push_back(std::stoull(piece));
    pos = dot + 1;
  }
  return parts;
}

// True when version directory `a` is newer than `b`: numeric versions beat other names,
// numbers compare numerically, other names byte by byte.
bool newer_version(const std::string& a, const std::string& b) {
  const auto va = version_numbers(a);
  const auto vb = version_numbers(b);
  if (va && vb) {
    if (*va != *vb) return *va > *vb;
    return a > b;
  }
  if (va || vb) return va.has_value();
  return a > b;
}

std::string exit_code_text(const CommandOutput& output) {
  // The child's end as the tool reports it: its code, or "None" after a signal.
  if (output.exit_code < 0) return "None";
  return fmt::format("Some({})", output.exit_code);
}

std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read error"));
  return buffer.str();
}

std::optional<double> parse_decimal(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  // strtod also reads hexadecimal and "inf"/"nan"; only plain decimals are accepted.
  if (s.find_first_of("xXiInN") != std::string::npos) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> parse_u32(std::string s) {
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty() || s.size() > 10 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::uint64_t v = std::stoull(s);
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

fs::path temp_capture_file(std::string_view prefix, std::string_view extension) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / (std::string(prefix) + pelto::encoding::uuid_v4() + "." + std::string(extension));
}

}  // namespace

std::optional<fs::path> home_directory() {
  if (auto home = env_value("HOME"); home && !home->empty()) return fs::path(*home);
  std::vector<char> buffer(16384);
  struct passwd pw{};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->pw_dir && *result->pw_dir) {
    return fs::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> find_in_path(std::string_view name, const SearchContext& context) {
  if (name.empty()) return std::nullopt;
  const auto cwd = context.cwd ? context.cwd : current_dir();
  const fs::path as_path(name);
  std::vector<fs::path> candidates;
  if (component_count(as_path) > 1 && cwd) {
    candidates.push_back(as_path.is_absolute() ? as_path : *cwd / as_path);
  } else {
    const auto path = context.path ? context.path : env_value("PATH");
    if (path) {
      std::size_t pos = 0;
      while (pos <= path->size()) {
        const std::size_t colon = std::min(path->find(':', pos), path->size());
        fs::path entry(path->substr(pos, colon - pos));
        auto first = entry.begin();
        if (first != entry.end() && *first == "~") {
          const auto home = context.home ? context.home : home_directory();
          if (home) {
            fs::path replaced = *home;
            for (auto it = std::next(first); it != entry.end(); ++it) replaced /= *it;
            entry = replaced;
          }
        }
        candidates.push_back(entry / as_path);
        pos = colon + 1;
      }
    }
  }
  for (const auto& c : candidates) {
    if (is_executable_file(c)) return c;
  }
  return std::nullopt;
}

std::string output_truncated_marker(std::size_t limit) {
  return fmt::format("\n[output truncated after {} bytes]\n", limit);
}

// ---- MacosPlatform ------------------------------------------------------

MacosPlatform::MacosPlatform(PlatformOptions options)
    : options_(std::move(options)),
      data_dir_(options_.data_dir ? *options_.data_dir : pelto::files::app_data_dir()) {}

std::vector<std::string> MacosPlatform::restricted_env_prefixes() const {
  return {"DYLD_", "LD_", "SDKROOT", "MACOSX_DEPLOYMENT_TARGET"};
}

std::optional<fs::path> MacosPlatform::home() const {
  if (options_.home) return options_.home;
  return home_directory();
}

std::optional<fs::path> MacosPlatform::find_in_path(std::string_view name) const {
  SearchContext context;
  context.path = options_.search_path;
  context.home = home();
  return platform::find_in_path(name, context);
}

std::optional<fs::path> MacosPlatform::find_in_version_managers(std::string_view name) const {
  const auto home_dir = home();
  if (!home_dir || name.empty()) return std::nullopt;
  // The newest installed version wins, compared by its numbers, and only a real program
  // counts, so a stray directory or data file can never be picked.
  const fs::path nvm = *home_dir / ".nvm/versions/node";
  if (exists_following_links(nvm)) {
    std::error_code ec;
    std::optional<std::pair<std::string, fs::path>> best;
    for (fs::directory_iterator it(nvm, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path candidate = it->path() / "bin" / name;
      if (!is_executable_file(candidate)) continue;
      const std::string version = it->path().filename().string();
      if (!best || newer_version(version, best->first)) best.emplace(version, candidate);
    }
    if (best) return best->second;
  }
  const std::vector<fs::path> fixed = {
      *home_dir / ".volta/bin" / name,
      *home_dir / ".asdf/shims" / name,
      *home_dir / ".fnm/aliases/default/bin" / name,
      fs::path("/opt/homebrew/bin") / name,
      fs::path("/usr/local/bin") / name,
  };
  for (const auto& c : fixed) {
    if (is_executable_file(c)) return c;
  }
  return std::nullopt;
}

Task<NodeResult<fs::path>> MacosPlatform::find_command(std::string name) const {
  // Directory listings and status queries are blocking calls.
  auto lookup = pelto::async::run_blocking([this, name]() -> std::optional<fs::path> {
    if (auto found = find_in_path(name)) return found;
    return find_in_version_managers(name);
  });
  auto found = co_await std::move(lookup);
  if (found) co_return *found;
  co_return std::unexpected(
      NodeError::command_not_found("Command '" + name + "' not found in PATH or version managers"));
}

Environment MacosPlatform::sanitized_environment(const std::optional<Environment>& extra) const {
  Environment env;
  const auto prefixes = restricted_env_prefixes();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    const bool restricted = std::any_of(prefixes.begin(), prefixes.end(),
                                        [&](const std::string& p) { return name.starts_with(p); });
    if (restricted) continue;
    env.insert_or_assign(std::string(name), std::string(entry.substr(eq + 1)));
  }
  if (extra) {
    for (const auto& [k, v] : *extra) env.insert_or_assign(k, v);
  }
  return env;
}

Task<NodeResult<CommandOutput>> MacosPlatform::spawn_command(
    std::string program, std::vector<std::string> args, std::optional<std::string> cwd,
    std::optional<Environment> extra_env, std::optional<std::uint64_t> timeout_ms) const {
  ChildSpec spec;
  spec.env = sanitized_environment(extra_env);
  spec.program = program;
  // A bare name is looked up along the child's own PATH, as a program launcher would.
  if (program.find('/') == std::string::npos) {
    SearchContext context;
    if (auto it = spec.env.find("PATH"); it != spec.env.end()) {
      context.path = it->second;
    } else {
      context.path = std::string();
    }
    context.home = home();
    auto found = platform::find_in_path(program, context);
    if (!found) {
      co_return std::unexpected(NodeError::execution_failed("Failed to spawn process '" + program +
                                                            "': No such file or directory"));
    }
    spec.program = found->string();
  }
  spec.args = std::move(args);
  spec.cwd = std::move(cwd);
  spec.timeout_ms = timeout_ms.value_or(kDefaultSpawnTimeoutMs);
  spec.output_limit = options_.output_limit;
  spec.drain_after_exit = options_.drain_after_exit;
  spec.name = program;
  auto run = run_child(std::move(spec));
  co_return co_await std::move(run);
}

// ---- capture tools ------------------------------------------------------

std::filesystem::path MacosPlatform::screencapture() const {
  return pelto::desktop::tool_path(
      pelto::desktop::Tool::Screencapture,
      options_.tools_dir ? options_.tools_dir : pelto::desktop::tools_folder_setting());
}

std::vector<std::string> screenshot_target_args(std::string_view target) {
  if (target == "window") return {"-w"};
  if (target.starts_with("display:")) {
    if (auto n = parse_u32(std::string(pelto::encoding::trim_ascii_space(target.substr(8))))) {
      return {"-D", std::to_string(static_cast<std::uint64_t>(*n) + 1)};
    }
    return {};
  }
  if (target.starts_with("region:")) {
    const std::string rest(target.substr(7));
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= rest.size()) {
      const std::size_t comma = std::min(rest.find(',', pos), rest.size());
      const std::string_view piece = std::string_view(rest).substr(pos, comma - pos);
      parts.emplace_back(pelto::encoding::trim_ascii_space(piece));
      pos = comma + 1;
    }
    if (parts.size() != 4) return {};
    std::vector<double> v;
    for (const auto& p : parts) {
      auto d = parse_decimal(p);
      if (!d) return {};
      v.push_back(*d);
    }
    if (!(v[2] > 0 && v[3] > 0)) return {};
    auto r = [](double d) { return fmt::format("{}", static_cast<long long>(std::round(d))); };
    return {"-R", r(v[0]) + "," + r(v[1]) + "," + r(v[2]) + "," + r(v[3])};
  }
  return {};
}

std::vector<std::string> record_screen_args(const RecordOptions& options, const std::string& file) {
  const std::uint32_t fps = options.fps.value_or(30);
  const std::uint32_t video =
      options.screen_index && *options.screen_index > 0 ? *options.screen_index - 1 : 0;
  const bool audio = options.include_audio.value_or(false);
  const std::string device = std::to_string(video) + (audio ? ":0" : ":none");
  return {"-y",
          "-f",
          "avfoundation",
          "-framerate",
          std::to_string(fps),
          "-i",
          device,
          "-t",
          fmt::format("{:.1f}", options.duration_secs),
          "-pix_fmt",
          "yuv420p",
          file};
}

Task<NodeResult<std::string>> MacosPlatform::take_screenshot(std::string target) const {
  const fs::path file = temp_capture_file("pelto_screenshot_", "png");
  std::vector<std::string> args = {"-x"};
  for (auto& a : screenshot_target_args(target)) args.push_back(std::move(a));
  args.push_back(file.string());
  auto run = spawn_command(screencapture().string(), std::move(args), std::nullopt, std::nullopt,
                           std::nullopt);
  auto output = co_await std::move(run);
  if (!output) {
    co_return std::unexpected(
        NodeError::execution_failed("screencapture failed: " + output.error().message()));
  }
  if (output->exit_code != 0) {
    co_return std::unexpected(NodeError::execution_failed(
        "screencapture exited with code " + exit_code_text(*output) + ": " + output->stderr_text));
  }
  auto read = pelto::async::run_blocking([file] { return read_whole_file(file); });
  auto bytes = co_await std::move(read);
  if (!bytes)
    co_return std::unexpected(NodeError::io("Failed to read screenshot file: " + bytes.error()));
  std::error_code ec;
  fs::remove(file, ec);
  co_return std::move(*bytes);
}

Task<NodeResult<std::optional<std::string>>> MacosPlatform::interactive_screenshot() const {
  const fs::path file = temp_capture_file("pelto_screenshot_", "png");
  auto run = spawn_command(screencapture().string(), {"-i", "-x", file.string()}, std::nullopt,
                           std::nullopt, std::nullopt);
  auto output = co_await std::move(run);
  if (!output) {
    co_return std::unexpected(
        NodeError::execution_failed("screencapture failed: " + output.error().message()));
  }
  std::error_code ec;
  if (output->exit_code != 0) {
    fs::remove(file, ec);
    co_return std::optional<std::string>();
  }
  auto read = pelto::async::run_blocking([file] { return read_whole_file(file); });
  auto bytes = co_await std::move(read);
  if (!bytes) co_return std::optional<std::string>();
  fs::remove(file, ec);
  co_return std::optional<std::string>(std::move(*bytes));
}

Task<NodeResult<std::string>> MacosPlatform::record_screen(RecordOptions options) const {
  const auto tool = find_in_path("ffmpeg");
  if (!tool) {
    co_return std::unexpected(NodeError::execution_failed(
        "ffmpeg is not installed. Install it via: brew install ffmpeg"));
  }
  const fs::path file = temp_capture_file("pelto_screenrec_", options.format.value_or("mp4"));
  // "-t" ends the recording; the time-out only guards against a tool that never ends.
  const double secs = std::isfinite(options.duration_secs) && options.duration_secs > 0
                          ? options.duration_secs
                          : 0.0;
  const auto timeout = kDefaultSpawnTimeoutMs + static_cast<std::uint64_t>(secs * 1000.0);
  auto run = spawn_command(tool->string(), record_screen_args(options, file.string()), std::nullopt,
                           std::nullopt, timeout);
  auto output = co_await std::move(run);
  if (!output) {
    co_return std::unexpected(
        NodeError::execution_failed("ffmpeg failed: " + output.error().message()));
  }
  if (output->exit_code != 0) {
    co_return std::unexpected(NodeError::execution_failed(
        "ffmpeg exited with code " + exit_code_text(*output) + ": " + output->stderr_text));
  }
  auto read = pelto::async::run_blocking([file] { return read_whole_file(file); });
  auto bytes = co_await std::move(read);
  if (!bytes)
    co_return std::unexpected(NodeError::io("Failed to read recording file: " + bytes.error()));
  std::error_code ec;
  fs::remove(file, ec);
  co_return std::move(*bytes);
}

}  // namespace pelto::node_runtime::platform
