#include "node_runtime/approvals/exec_approvals.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/async/blocking.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"
#include "common/log/log.hpp"
#include "node_runtime/approvals/code_running.hpp"
#include "node_runtime/approvals/command_validator.hpp"
#include "node_runtime/platform/node_platform.hpp"

namespace pelto::node_runtime::approvals {

namespace fs = std::filesystem;
using pelto::json::Result;
using pelto::json::Value;

namespace {

auto logger() { return pelto::log::get("node_runtime::exec_approvals"); }

constexpr std::array<std::string_view, 3> kSecurityNames = {"deny", "allowlist", "full"};
constexpr std::array<std::string_view, 3> kAskNames = {"off", "on-miss", "always"};

// The policy file is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxConfigBytes = 4u << 20;

using pelto::encoding::ascii_lower;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string base_name(std::string_view program) {
  const auto slash = program.rfind('/');
  std::string base(slash == std::string_view::npos ? program : program.substr(slash + 1));
  if (base.ends_with(".exe")) base.resize(base.size() - 4);
  return base;
}

bool has_directory(std::string_view program) { return program.find('/') != std::string_view::npos; }

std::string command_line(std::string_view head, const std::vector<std::string>& args) {
  std::string line(head);
  for (const auto& a : args) {
    line += ' ';
    line += a;
  }
  return line;
}

// One pattern against the name a bare program is known by (case-insensitive).
AllowMatch matches_name(const std::string& pattern, std::string_view name,
                        const std::vector<std::string>& args) {
  if (pattern.size() >= 2 && pattern.ends_with(" *")) {
    return iequals(std::string_view(pattern).substr(0, pattern.size() - 2), name)
               ? AllowMatch::Name
               : AllowMatch::None;
  }
  if (iequals(pattern, name)) return AllowMatch::Name;
  return iequals(pattern, command_line(name, args)) ? AllowMatch::CommandLine : AllowMatch::None;
}

// One pattern against a program given with a directory: only that exact path matches.
AllowMatch matches_path(const std::string& pattern, std::string_view program,
                        const std::vector<std::string>& args) {
  if (pattern.size() >= 2 && pattern.ends_with(" *")) {
    return std::string_view(pattern).substr(0, pattern.size() - 2) == program ? AllowMatch::Name
                                                                              : AllowMatch::None;
  }
  if (pattern == program) return AllowMatch::Name;
  return pattern == command_line(program, args) ? AllowMatch::CommandLine : AllowMatch::None;
}

}  // namespace

std::string_view security_mode_name(SecurityMode mode) {
  return kSecurityNames[static_cast<std::size_t>(mode)];
}
std::string_view ask_mode_name(AskMode mode) { return kAskNames[static_cast<std::size_t>(mode)]; }

ApprovalConfig default_approval_config() {
  ApprovalConfig c;
  c.security = SecurityMode::Allowlist;
  c.ask = AskMode::Off;
  c.allowlist = {
      "ls",
      "dir",
      "cat",
      "head",
      "tail",
      "grep",
      "find",
      "pwd",
      "whoami",
      "echo",
      "date",
      "uname",
      "hostname",
      "df",
      "du",
      "wc",
      "sort",
      "uniq",
      "env",
      "printenv",
      "id",
      "groups",
      "uptime",
      "free",
      "top",
      "ps",
      "lsof *",
      "netstat *",
      "ifconfig",
      "ip *",
      "system_profiler *",
      "sw_vers",
      "sysctl *",
      "mdls *",
      "mdfind *",
      "dscl *",
      "scutil *",
      "ioreg *",
      "plutil *",
      "xcode-select *",
      "lsb_release *",
      "hostnamectl",
      "timedatectl",
      "journalctl *",
      "lscpu",
      "lsblk",
      "lspci *",
      "lsusb *",
      "systeminfo",
      "wmic *",
      "curl *",
      "wget *",
      "ping *",
      "dig *",
      "nslookup *",
      "traceroute *",
      "ssh *",
      "git *",
      "node *",
      "python *",
      "python3 *",
      "rustc *",
      "java *",
      "javac *",
      "mvn *",
      "gradle *",
      "ruby *",
      "rails *",
      "docker *",
      "kubectl *",
      "which *",
      "file *",
      "stat *",
      "readlink *",
      "realpath *",
      "awk *",
      "cut *",
      "tr *",
      "test *",
      "true",
      "false",
      "sleep *",
  };
  return c;
}

nlohmann::ordered_json approval_config_json(const ApprovalConfig& config) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["security"] = std::string(security_mode_name(config.security));
  j["ask"] = std::string(ask_mode_name(config.ask));
  j["allowlist"] = config.allowlist;
  j["denylist"] = config.denylist;
  return j;
}

std::string serialize_approval_config(const ApprovalConfig& config) {
  return pelto::json::dump_pretty(approval_config_json(config), 2);
}

Result<ApprovalConfig> read_approval_config(const Value& value) {
  using pelto::json::field;
  static const std::array<pelto::json::Field<ApprovalConfig>, 4> fields = {
      field("security", &ApprovalConfig::security,
            [](const Value& v) {
              return pelto::json::read_unit_variant<SecurityMode>(v, {.names = kSecurityNames});
            }),
      field("ask", &ApprovalConfig::ask,
            [](const Value& v) {
              return pelto::json::read_unit_variant<AskMode>(v, {.names = kAskNames});
            }),
      field("allowlist", &ApprovalConfig::allowlist),
      field("denylist", &ApprovalConfig::denylist),
  };
  return pelto::json::read_record(value, "struct ApprovalConfig", fields);
}

LoadedConfig load_approval_config(const fs::path& path) {
  LoadedConfig out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec)) && !ec) {
    out.state = LoadedConfig::State::Missing;
    return out;
  }
  out.state = LoadedConfig::State::Unreadable;
  auto bytes = pelto::files::read_bounded(path, kMaxConfigBytes);
  if (!bytes) {
    if (bytes.error().code == ENOENT) {
      out.state = LoadedConfig::State::Missing;
      return out;
    }
    out.problem = bytes.error().message;
    return out;
  }
  auto parsed = pelto::json::parse(*bytes);
  if (!parsed) {
    out.problem = parsed.error().message;
    return out;
  }
  auto config = read_approval_config(*parsed);
  if (!config) {
    out.problem = config.error().message;
    return out;
  }
  out.state = LoadedConfig::State::Loaded;
  out.config = std::move(*config);
  return out;
}

ApprovalConfig initial_approval_config(const fs::path& path) {
  auto loaded = load_approval_config(path);
  switch (loaded.state) {
    case LoadedConfig::State::Loaded:
      return loaded.config;
    case LoadedConfig::State::Missing:
      return default_approval_config();
    case LoadedConfig::State::Unreadable:
      break;
  }
  logger()->warn(
      "[exec_approvals] {} cannot be read ({}); every command is denied until the policy is "
      "set again",
      path.string(), loaded.problem);
  ApprovalConfig config = default_approval_config();
  config.security = SecurityMode::Deny;
  return config;
}

NodeResult<> save_approval_config(const fs::path& path, const ApprovalConfig& config) {
  if (path.has_parent_path()) {
    if (auto made = pelto::files::ensure_dir(path.parent_path(), pelto::files::kPrivateDirMode);
        !made) {
      return std::unexpected(NodeError::io(made.error().reason()));
    }
  }
  const std::string text = serialize_approval_config(config);
  if (auto r = pelto::files::write_atomic(path, text, pelto::files::kPrivateFileMode); !r) {
    return std::unexpected(NodeError::io(r.error().message));
  }
  return {};
}

pelto::async::Task<NodeResult<>> store_approval_config(fs::path path, ApprovalConfig config) {
  auto save = pelto::async::run_blocking([path = std::move(path), config = std::move(config)] {
    return save_approval_config(path, config);
  });
  co_return co_await std::move(save);
}

pelto::async::Task<ApprovalConfig> read_initial_approval_config(fs::path path) {
  auto read = pelto::async::run_blocking(
      [path = std::move(path)] { return initial_approval_config(path); });
  co_return co_await std::move(read);
}

AllowMatch allowlist_match(std::string_view program, const std::vector<std::string>& args,
                           std::span<const std::string> patterns) {
  const bool path = has_directory(program);
  const std::string name = base_name(program);
  AllowMatch best = AllowMatch::None;
  for (const auto& raw : patterns) {
    const std::string pattern(pelto::encoding::trim_unicode_white_space(raw));
    const AllowMatch m =
        path ? matches_path(pattern, program, args) : matches_name(pattern, name, args);
    if (m == AllowMatch::CommandLine) return m;
    if (m == AllowMatch::Name) best = m;
  }
  return best;
}

bool allowlist_matches(std::string_view program, const std::vector<std::string>& args,
                       std::span<const std::string> patterns) {
  return allowlist_match(program, args, patterns) != AllowMatch::None;
}

bool denylist_matches(std::string_view program, const std::vector<std::string>& args,
                      std::span<const std::string> patterns) {
  const std::string name = base_name(program);
  for (const auto& raw : patterns) {
    const std::string pattern(pelto::encoding::trim_unicode_white_space(raw));
    if (matches_name(pattern, name, args) != AllowMatch::None) return true;
    if (has_directory(program) && matches_path(pattern, program, args) != AllowMatch::None) {
      return true;
    }
  }
  return false;
}

std::string remembered_allow_pattern(std::string_view program) {
  return (has_directory(program) ? std::string(program) : base_name(program)) + " *";
}

std::string remembered_deny_pattern(std::string_view program) { return base_name(program) + " *"; }

std::vector<std::string> policy_loosenings(const ApprovalConfig& from, const ApprovalConfig& to) {
  std::vector<std::string> out;
  // Both enumerations are declared from the strictest to the widest security and from the
  // least to the most asking.
  if (to.security > from.security) {
    out.push_back("security " + std::string(security_mode_name(from.security)) + " \u2192 " +
                  std::string(security_mode_name(to.security)));
  }
  // Under security deny the ask mode decides nothing, and a quick mode sets both anew.
  if (to.ask < from.ask && to.security != SecurityMode::Deny) {
    out.push_back("ask " + std::string(ask_mode_name(from.ask)) + " \u2192 " +
                  std::string(ask_mode_name(to.ask)));
  }
  const auto missing_from = [](const std::vector<std::string>& list,
                               const std::vector<std::string>& other) {
    std::vector<std::string> missing;
    for (const auto& entry : list) {
      if (std::find(other.begin(), other.end(), entry) == other.end()) missing.push_back(entry);
    }
    return missing;
  };
  for (const auto& added : missing_from(to.allowlist, from.allowlist)) {
    out.push_back("allow list adds \"" + added + "\"");
  }
  for (const auto& removed : missing_from(from.denylist, to.denylist)) {
    out.push_back("deny list drops \"" + removed + "\"");
  }
  return out;
}

void apply_exec_approval_mode(ApprovalConfig& config, std::string_view mode) {
  if (mode == "ask") {
    config.security = SecurityMode::Allowlist;
    config.ask = AskMode::OnMiss;
  } else if (mode == "deny") {
    config.security = SecurityMode::Deny;
    config.ask = AskMode::Off;
  } else if (mode == "allow" || mode == "auto-all") {
    config.security = SecurityMode::Full;
    config.ask = AskMode::Off;
  } else {
    if (mode != "auto-safe") {
      logger()->warn("Unknown quick mode '{}', defaulting to auto-safe", mode);
    }
    config.security = SecurityMode::Allowlist;
    config.ask = AskMode::Off;
  }
}

NodeResult<ExecDecision> decide_exec(const ApprovalConfig& config, bool session_allow_all,
                                     std::string_view program,
                                     const std::vector<std::string>& args) {
  if (config.security == SecurityMode::Deny) {
    return std::unexpected(NodeError::permission_denied("SYSTEM_RUN_DISABLED: security=deny"));
  }
  if (denylist_matches(program, args, config.denylist)) {
    return std::unexpected(
        NodeError::permission_denied("Command '" + std::string(program) + "' is in the deny list"));
  }
  if (session_allow_all) {
    logger()->info("[exec_approvals] session_allow_all active, auto-approving '{}'", program);
    return ExecDecision::Allow;
  }
  const bool always = config.ask == AskMode::Always;
  if (config.security == SecurityMode::Full)
    return always ? ExecDecision::Prompt : ExecDecision::Allow;
  if (const AllowMatch match = allowlist_match(program, args, config.allowlist);
      match != AllowMatch::None) {
    if (always) return ExecDecision::Prompt;
    // An entry that names the program admits its plain uses; what it starts or runs is the
    // user's to approve. An entry that spells out the whole command line already did.
    if (match == AllowMatch::Name) {
      if (const auto why = runs_other_code(program, args)) {
        logger()->info("[exec_approvals] '{}' is allowed by name, but {}: asking the user", program,
                       *why);
        return ExecDecision::Prompt;
      }
    }
    return ExecDecision::Allow;
  }
  if (config.ask == AskMode::Off) {
    return std::unexpected(NodeError::permission_denied("SYSTEM_RUN_DENIED: allowlist miss for '" +
                                                        std::string(program) + "'"));
  }
  return ExecDecision::Prompt;
}

// ---- context ------------------------------------------------------------

ExecApprovalContext::ExecApprovalContext(fs::path config_path, ApprovalConfig config,
                                         std::shared_ptr<ApprovalBroker> broker)
    : config_path_(std::move(config_path)),
      broker_(std::move(broker)),
      config_(std::move(config)) {}

std::shared_ptr<ExecApprovalContext> ExecApprovalContext::create(
    const fs::path& security_dir, std::shared_ptr<ApprovalBroker> broker) {
  fs::path path = security_dir / kExecApprovalsFile;
  ApprovalConfig config = initial_approval_config(path);
  return std::make_shared<ExecApprovalContext>(std::move(path), std::move(config),
                                               std::move(broker));
}

pelto::async::Task<ExecApprovalContext::ConfigGuard> ExecApprovalContext::lock_config() {
  auto op = config_mutex_.lock();
  auto guard = co_await std::move(op);
  co_return ConfigGuard(std::move(guard), &config_);
}

void ExecApprovalContext::insert_pending(const std::string& request_id,
                                         pelto::async::ReplySlot<ApprovalResponse> slot) {
  std::optional<pelto::async::ReplySlot<ApprovalResponse>> replaced;
  {
    std::lock_guard lock(pending_mutex_);
    auto [it, inserted] = pending_.try_emplace(request_id, slot);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = std::move(slot);
    }
  }
  // A replaced waiter learns that its reply will never come.
  if (replaced) replaced->close();
}

std::optional<pelto::async::ReplySlot<ApprovalResponse>> ExecApprovalContext::take_pending(
    std::string_view request_id) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(std::string(request_id));
  if (it == pending_.end()) return std::nullopt;
  auto slot = std::move(it->second);
  pending_.erase(it);
  return slot;
}

std::size_t ExecApprovalContext::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

pelto::async::Task<nlohmann::ordered_json> ExecApprovalContext::exec_policy() {
  ApprovalConfig copy;
  {
    auto op = lock_config();
    auto config = co_await std::move(op);
    copy = *config;
  }
  co_return approval_config_json(copy);
}

pelto::async::Task<std::expected<void, std::string>> set_exec_approval_mode(
    ExecApprovalContexts contexts, const platform::NodePlatform& platform, std::string mode) {
  if (!contexts.empty()) {
    for (const auto& context : contexts) {
      auto op = context->lock_config();
      auto config = co_await std::move(op);
      ApprovalConfig next = *config;
      apply_exec_approval_mode(next, mode);
      context->set_session_allow_all(false);
      // The change takes effect only once it is on disk.
      auto save = store_approval_config(context->config_path(), next);
      if (auto r = co_await std::move(save); !r) co_return std::unexpected(r.error().display());
      *config = std::move(next);
    }
    co_return std::expected<void, std::string>{};
  }
  // save_approval_config creates the directory.
  const fs::path path = platform.security_dir() / kExecApprovalsFile;
  auto read = read_initial_approval_config(path);
  ApprovalConfig config = co_await std::move(read);
  apply_exec_approval_mode(config, mode);
  auto save = store_approval_config(path, std::move(config));
  if (auto r = co_await std::move(save); !r) co_return std::unexpected(r.error().display());
  co_return std::expected<void, std::string>{};
}

}  // namespace pelto::node_runtime::approvals
