#include "node_runtime/domains/computer_use/apps/launcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/clock/clock.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"
#include "node_runtime/domains/computer_use/blocking_task.hpp"
#include "tendril/macos/macos_adapter.hpp"

namespace pelto::node_runtime::computer_use {

using nlohmann::json;

namespace {

constexpr std::string_view kLog = "computer_use/app_launcher";
constexpr std::size_t kMaxOpenErrorChars = 2048;

std::string_view trim(std::string_view text) { return encoding::trim_unicode_white_space(text); }

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         encoding::ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The text between the first double quote after `prefix` and the next one.
std::optional<std::string_view> quoted_after(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  const auto end = line.find('"');
  return end == std::string_view::npos ? line : line.substr(0, end);
}

std::string last_component(std::string_view path) {
  const auto components = split_path_components(path);
  return components.empty() ? std::string() : std::string(components.front());
}

// One process as the lookup compares it: the table's listing, and the names the application
// inventory shows it by.
struct ProcessEntry : tendril::ProcessListing {
  std::vector<std::string> display_names;
};

std::vector<ProcessEntry> read_process_entries() {
  std::vector<ProcessEntry> out;
  auto adapter = tendril::macos::live_adapter();
  if (!adapter) return out;
  auto listed = (*adapter)->list_processes();
  if (!listed) return out;
  for (auto& p : *listed) out.push_back(ProcessEntry{std::move(p), {}});
  return out;
}

// The names a process is wanted by, in order, each normalised.
std::vector<std::string> wanted_names(const AppLookup& lookup) {
  std::vector<std::string> raw;
  if (lookup.app) raw.push_back(encoding::ascii_lower(trim(*lookup.app)));
  if (lookup.bundle_id) {
    const std::string lowered = encoding::ascii_lower(*lookup.bundle_id);
    const auto dot = lowered.rfind('.');
    raw.push_back(dot == std::string::npos ? lowered : lowered.substr(dot + 1));
    raw.push_back(lowered);
  }
  if (lookup.executable_path) {
    const std::string name =
        encoding::ascii_lower(last_component(trim_path_separators(*lookup.executable_path)));
    raw.push_back(name);
    if (name.size() > 4 && name.ends_with(".exe")) raw.push_back(name.substr(0, name.size() - 4));
  }
  std::vector<std::string> out;
  std::string previous;
  for (auto& name : raw) {
    if (name.empty() || name == previous) continue;
    previous = name;
    out.push_back(normalize_exe_name(name));
  }
  return out;
}

bool path_matches(const std::vector<std::string>& forms, std::string_view given,
                  const std::string& executable) {
  const std::string_view exe = trim_path_separators(executable);
  for (const auto& f : forms) {
    const std::string_view form = trim_path_separators(f);
    if (form == exe) return true;
    if (ends_with_ci(form, ".app") && exe.starts_with(std::string(form) + "/Contents/MacOS/"))
      return true;
  }
  return given.find_first_of("/\\") == std::string_view::npos &&
         normalize_exe_name(given) == normalize_exe_name(last_component(exe));
}

// The processes the lookup names exactly, and those whose names only contain what it names.
struct PidMatches {
  std::vector<std::int32_t> exact, loose;
};

PidMatches matching_pids(const AppLookup& lookup, const std::vector<ProcessEntry>& processes) {
  const std::vector<std::string> wanted = wanted_names(lookup);
  PidMatches out;
  auto& [exact, loose] = out;
  if (lookup.executable_path) {
    const std::string given(trim(*lookup.executable_path));
    std::vector<std::string> forms{given};
    std::error_code ec;
    if (auto canonical = std::filesystem::canonical(given, ec); !ec) forms.push_back(canonical);
    for (const auto& p : processes) {
      if (p.executable_path && path_matches(forms, given, *p.executable_path))
        exact.push_back(p.pid);
    }
  } else {
    for (const auto& p : processes) {
      const std::string exe_name =
          p.executable_path ? normalize_exe_name(last_component(*p.executable_path)) : "";
      const std::string name = normalize_exe_name(p.name);
      const auto is_wanted = [&](const std::string& n) {
        if (n == exe_name && p.executable_path) return true;
        if (n == name) return true;
        return std::any_of(p.display_names.begin(), p.display_names.end(),
                           [&](const std::string& d) { return n == normalize_exe_name(d); });
      };
      if (std::any_of(wanted.begin(), wanted.end(), is_wanted)) {
        exact.push_back(p.pid);
        continue;
      }
      const std::string command_line = encoding::ascii_lower(p.command_line);
      const auto contains = [&](const std::string& n) {
        return (p.executable_path && exe_name.find(n) != std::string::npos) ||
               name.find(n) != std::string::npos || command_line.find(n) != std::string::npos;
      };
      if (std::any_of(wanted.begin(), wanted.end(), contains)) loose.push_back(p.pid);
    }
  }
  return out;
}

}  // namespace

std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (const unsigned char c : *text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\")";
}

std::expected<ToolRun, std::string> run_system_tool(tendril::SystemTool tool,
                                                    std::vector<std::string> args,
                                                    std::uint64_t timeout_ms) {
  auto deadline = tendril::bounded_deadline(timeout_ms);
  if (!deadline) return std::unexpected(describe_automation_error(deadline.error()));
  auto adapter = tendril::macos::live_adapter();
  if (!adapter) return std::unexpected(adapter.error().message);
  auto output = (*adapter)->run_system_tool(tool, std::move(args), *deadline);
  if (!output) return std::unexpected(tendril::automation_error_text(output.error()));
  return std::move(*output);
}

json within_poll_limit(std::uint64_t limit_ms, const std::function<json()>& poll_all) {
  auto deadline = tendril::deadline_after_ms(std::max(limit_ms, kLsappinfoTimeoutMs));
  if (!deadline) return poll_all();
  return tendril::with_ambient_deadline(*deadline, poll_all);
}

std::vector<LsappinfoEntry> parse_lsappinfo_list(std::string_view output) {
  std::vector<LsappinfoEntry> out;
  LsappinfoEntry block;
  bool in_block = false;
  auto finish = [&] {
    if (in_block && !block.bundle_id.empty() && block.pid) out.push_back(block);
    block = {};
  };
  const std::string text = encoding::utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.find(" ASN:") != std::string_view::npos) {
      finish();
      in_block = true;
      continue;
    }
    if (auto id = quoted_after(line, "bundleID=\"")) {
      block.bundle_id = std::string(*id);
    } else if (auto path = quoted_after(line, "executable path=\"")) {
      block.executable_name = last_component(*path);
    } else if (line.starts_with("pid =")) {
      std::string_view value = trim(line.substr(5));
      value = value.substr(0, value.find_first_of(" \t"));
      block.pid = parse_i32(value);
    }
  }
  finish();
  return out;
}

LsappinfoLookup lsappinfo_lookup(std::string_view bundle_id) {
  auto run = run_system_tool(tendril::SystemTool::Lsappinfo, {"list"}, kLsappinfoTimeoutMs);
  if (!run || run->exit_code != 0) return {};
  LsappinfoLookup found;
  for (auto& entry : parse_lsappinfo_list(run->out)) {
    if (!encoding::ascii_iequals(entry.bundle_id, bundle_id)) continue;
    if (found.kind == LsappinfoLookup::Kind::Found) {
      pelto::log::get(kLog)->warn(
          "AMBIGUOUS_TARGET: multiple running applications match bundleId={}", bundle_id);
      return {LsappinfoLookup::Kind::Ambiguous, {}};
    }
    found = {LsappinfoLookup::Kind::Found, std::move(entry)};
  }
  return found;
}

std::string normalize_exe_name(std::string_view text) {
  std::string out = encoding::ascii_lower(trim(text));
  if (out.size() > 4 && out.ends_with(".exe")) out.resize(out.size() - 4);
  return out;
}

std::optional<std::string> next_app_name_from_list(const std::vector<std::string>& names,
                                                   std::size_t& position) {
  while (position < names.size()) {
    std::string name = encoding::ascii_lower(trim(names[position++]));
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

std::optional<std::string> next_app_name_from_json(const json& array, std::size_t& position) {
  if (!array.is_array()) return std::nullopt;
  while (position < array.size()) {
    const json& v = array[position++];
    if (!v.is_string()) continue;
    std::string name = encoding::ascii_lower(trim(v.get_ref<const std::string&>()));
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

std::string_view trim_path_separators(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split_path_components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t end = text.size();
  for (;;) {
    const auto sep = end == 0 ? std::string_view::npos : text.find_last_of("/\\", end - 1);
    const std::size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
    out.push_back(text.substr(begin, end - begin));
    if (sep == std::string_view::npos) break;
    end = sep;
  }
  return out;
}

NodeResult<std::optional<std::int32_t>> find_app_pid(const AppLookup& lookup) {
  if (lookup.bundle_id && !lookup.executable_path) {
    const auto found = lsappinfo_lookup(*lookup.bundle_id);
    if (found.kind == LsappinfoLookup::Kind::Found) return found.entry.pid;
    if (found.kind == LsappinfoLookup::Kind::Ambiguous) {
      return std::unexpected(NodeError::execution_failed(
          fmt::format("AMBIGUOUS_TARGET: multiple running applications match bundleId={}; pass pid",
                      *lookup.bundle_id)));
    }
  }
  std::vector<ProcessEntry> processes = read_process_entries();
  if (lookup.app && !lookup.bundle_id && !lookup.executable_path) {
    auto apps = list_running_apps_within(kInventoryTimeoutMs);
    if (!apps) {
      pelto::log::get(kLog)->warn("Application inventory unavailable for process lookup: {}",
                                  apps.error().message());
      return std::nullopt;
    }
    for (const auto& a : *apps) {
      if (a.pid < 0) continue;
      auto p = std::find_if(processes.begin(), processes.end(),
                            [&](const ProcessEntry& e) { return e.pid == a.pid; });
      if (p != processes.end()) {
        p->display_names.push_back(a.name);
      } else {
        ProcessEntry added;
        added.pid = a.pid;
        added.display_names.push_back(a.name);
        processes.push_back(std::move(added));
      }
    }
  }
  if (lookup.executable_path && trim(*lookup.executable_path).empty()) return std::nullopt;

  auto [exact, loose] = matching_pids(lookup, processes);
  std::vector<std::int32_t>& candidates = exact.empty() ? loose : exact;
  std::vector<std::int32_t> kept;
  for (const auto pid : candidates) {
    const auto p = std::find_if(processes.begin(), processes.end(),
                                [&](const ProcessEntry& e) { return e.pid == pid; });
    const bool child_of_candidate =
        p != processes.end() && p->parent &&
        std::find(candidates.begin(), candidates.end(), *p->parent) != candidates.end();
    if (!child_of_candidate) kept.push_back(pid);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  if (kept.size() == 1) return kept.front();
  if (kept.empty()) return std::nullopt;
  const std::string text =
      fmt::format("AMBIGUOUS_TARGET: {} processes match app={} bundleId={} executablePath={}",
                  kept.size(), debug_optional(lookup.app), debug_optional(lookup.bundle_id),
                  debug_optional(lookup.executable_path));
  pelto::log::get(kLog)->warn("{}", text);
  return std::unexpected(NodeError::execution_failed(text + "; pass pid"));
}

std::optional<std::int32_t> resolve_app_pid(const AppLookup& lookup) {
  auto found = find_app_pid(lookup);
  return found ? *found : std::nullopt;
}

json frontmost_app() {
  json out = {{"app", nullptr}, {"bundleId", nullptr}, {"pid", nullptr}};
  auto front = run_system_tool(tendril::SystemTool::Lsappinfo, {"front"}, kLsappinfoTimeoutMs);
  if (!front || front->exit_code != 0) return out;
  const std::string serial(trim(encoding::utf8_lossy(front->out)));
  if (serial.empty()) return out;
  auto info = run_system_tool(
      tendril::SystemTool::Lsappinfo,
      {"info", "-only", "bundleid", "-only", "name", "-only", "pid", serial}, kLsappinfoTimeoutMs);
  if (!info || info->exit_code != 0) return out;
  const std::string text = encoding::utf8_lossy(info->out);
  std::string_view rest = text;
  const auto unquote = [](std::string_view v) {
    v = trim(v);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return v;
  };
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = unquote(line.substr(0, eq));
    const std::string_view value = unquote(line.substr(eq + 1));
    if (key == "LSDisplayName" || key == "kCFBundleNameKey") {
      out["app"] = std::string(value);
    } else if (key == "CFBundleIdentifier" || key == "kCFBundleIdentifierKey") {
      out["bundleId"] = std::string(value);
    } else if (key == "pid") {
      // A later line wins, also when it does not parse.
      const auto pid = parse_i32(value);
      out["pid"] = pid ? json(*pid) : json(nullptr);
    }
  }
  return out;
}

AppLookup launch_lookup(const LaunchRequest& r) {
  if (r.executable_path) return AppLookup{std::nullopt, std::nullopt, r.executable_path};
  if (r.bundle_id) return AppLookup{std::nullopt, r.bundle_id, std::nullopt};
  return AppLookup{r.app, std::nullopt, std::nullopt};
}

std::optional<std::string> launch_identifier(const LaunchRequest& request) {
  const AppLookup opened = launch_lookup(request);
  if (opened.executable_path) return opened.executable_path;
  if (opened.bundle_id) return opened.bundle_id;
  return opened.app;
}

std::optional<NodeError> launch_request_error(const LaunchRequest& r) {
  const auto invalid = [](std::string text) {
    return NodeError::validation_failed(std::move(text));
  };
  if (!r.app && !r.bundle_id && !r.executable_path)
    return invalid("launch_app requires app, bundleId, or executablePath");
  if (r.app) {
    if (r.app->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      return invalid("launch_app accepts app names only, not paths");
    if (trim(*r.app).empty()) return invalid("app must not be blank");
  }
  if (r.bundle_id) {
    const auto& id = *r.bundle_id;
    const bool ok =
        !id.empty() && id.size() <= 255 && std::all_of(id.begin(), id.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == '_';
        });
    if (!ok)
      return invalid(fmt::format(
          "invalid bundleId '{}'; expected reverse-DNS (letters/digits/dot/dash/underscore)", id));
  }
  if (r.executable_path) {
    if (r.executable_path->find('\0') != std::string::npos)
      return invalid("executablePath must not contain NUL bytes");
    if (trim(*r.executable_path).empty()) return invalid("executablePath must not be blank");
    // open would take it as one of its options.
    if (r.executable_path->starts_with('-'))
      return invalid("executablePath must not begin with '-'");
  }
  return std::nullopt;
}

namespace {

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < count; ++n) {
    char32_t cp = 0;
    i += std::max<std::size_t>(1, encoding::decode_utf8_at(text, i, cp));
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

bool names_missing_application(std::string_view err) {
  while (!err.empty()) {
    const auto end = err.find('\n');
    const std::string_view line = err.substr(0, end);
    if (line.starts_with("Unable to find application named '") ||
        line.starts_with("LSCopyApplicationURLsForBundleIdentifier() failed while trying to "
                         "determine the application with bundle identifier ")) {
      return true;
    }
    err = end == std::string_view::npos ? std::string_view() : err.substr(end + 1);
  }
  return false;
}

}  // namespace

NodeResult<json> launch_app(const LaunchRequest& request) {
  const auto start = clock::now();
  if (auto invalid = launch_request_error(request)) return std::unexpected(std::move(*invalid));
  const AppLookup lookup = launch_lookup(request);
  const bool already_running = resolve_app_pid(lookup).has_value();
  std::vector<std::string> args;
  if (!request.activate) args.push_back("-g");
  if (lookup.executable_path) {
    args.push_back(*lookup.executable_path);
  } else if (lookup.bundle_id) {
    args.insert(args.end(), {"-b", *lookup.bundle_id});
  } else {
    args.insert(args.end(), {"-a", *lookup.app});
  }
  auto run = run_system_tool(tendril::SystemTool::Open, std::move(args), kOpenTimeoutMs);
  if (!run) {
    return std::unexpected(NodeError::execution_failed(
        fmt::format("open failed for app={} bundleId={}: {}", debug_optional(request.app),
                    debug_optional(request.bundle_id), run.error())));
  }
  if (run->exit_code != 0) {
    const std::string err = encoding::utf8_lossy(run->err);
    const std::string text = first_chars(trim(err), kMaxOpenErrorChars);
    const std::string status =
        run->exit_code ? fmt::format("Some({})", *run->exit_code) : std::string("None");
    return std::unexpected(NodeError::execution_failed(
        fmt::format("{}open exited with status {} for app={} bundleId={}: {}",
                    names_missing_application(err) ? "APP_NOT_FOUND: " : "", status,
                    debug_optional(request.app), debug_optional(request.bundle_id), text)));
  }

  std::optional<std::int32_t> pid;
  bool frontmost = false;
  if (request.wait_ms > 0) {
    const std::uint64_t limit_ms = std::min(request.wait_ms, kLaunchWaitCapMs);
    const auto until = clock::now() + std::chrono::milliseconds(limit_ms);
    within_poll_limit(limit_ms, [&] {
      for (;;) {
        if ((pid = resolve_app_pid(lookup))) {
          frontmost = front_app_matches(*pid);
          break;
        }
        const auto now = clock::now();
        if (now >= until) break;
        clock::sleep_for(
            std::min<clock::Nanos>(std::chrono::milliseconds(kPollIntervalMs), until - now));
      }
      return json();
    });
  }
  const auto optional_json = [](const std::optional<std::string>& t) {
    return t ? json(*t) : json(nullptr);
  };
  return json{{"success", true},
              {"alreadyRunning", already_running},
              {"pid", pid ? json(*pid) : json(nullptr)},
              {"frontmost", frontmost},
              {"app", optional_json(request.app)},
              {"bundleId", optional_json(request.bundle_id)},
              {"executablePath", optional_json(request.executable_path)},
              {"durationMs", elapsed_ms_since(start)}};
}

std::uint64_t elapsed_ms_since(clock::Nanos start) {
  const auto d = clock::now() - start;
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool front_app_matches(std::int32_t pid) {
  const json front = frontmost_app();
  return front.at("pid").is_number_integer() && front.at("pid").get<std::int64_t>() == pid;
}

pelto::async::Task<NodeResult<json>> launch_app_task(LaunchRequest request) {
  auto task = run_cu_task([request = std::move(request)] { return launch_app(request); });
  co_return co_await std::move(task);
}

pelto::async::Task<NodeResult<json>> spawn_frontmost_lookup() {
  auto task = run_cu_task([]() -> NodeResult<json> { return frontmost_app(); });
  co_return co_await std::move(task);
}

}  // namespace pelto::node_runtime::computer_use
