#pragma once
// The exec-approval policy: the persisted ApprovalConfig in exec_approvals.json, the
// built-in default, the pattern matcher, the decision applied before a command runs,
// the quick modes, and the shared context every approving domain reaches it through.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/async/mutex.hpp"
#include "common/async/reply_slot.hpp"
#include "common/json/json.hpp"
#include "node_runtime/approval_service.hpp"
#include "node_runtime/approvals/approval_window.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::platform {
class NodePlatform;
}

namespace pelto::node_runtime::approvals {

enum class SecurityMode : std::uint8_t { Deny, Allowlist, Full };
enum class AskMode : std::uint8_t { Off, OnMiss, Always };

std::string_view security_mode_name(SecurityMode mode);
std::string_view ask_mode_name(AskMode mode);

struct ApprovalConfig {
  SecurityMode security = SecurityMode::Allowlist;
  AskMode ask = AskMode::Off;
  std::vector<std::string> allowlist;
  std::vector<std::string> denylist;
  bool operator==(const ApprovalConfig&) const = default;
};

inline constexpr std::string_view kExecApprovalsFile = "exec_approvals.json";

// Security allowlist, ask off, no deny entries, and the read-only tools as the allow list.
// Tools whose job is to download and run code are left out, so they are asked about.
ApprovalConfig default_approval_config();

// The JSON form of the file and of system.execApprovals.get.
nlohmann::ordered_json approval_config_json(const ApprovalConfig& config);
// The file's bytes: two-space indentation, no trailing newline.
std::string serialize_approval_config(const ApprovalConfig& config);
// An object with the four keys (any order, others ignored) or an array of the four values;
// a mode is its name or a single-key object {"<name>": null}.
pelto::json::Result<ApprovalConfig> read_approval_config(const pelto::json::Value& value);

struct LoadedConfig {
  enum class State { Missing, Loaded, Unreadable };
  State state = State::Missing;
  ApprovalConfig config;
  std::string problem;  // why an unreadable file was refused
};
// Reads the file without logging; a missing file and an unreadable one are told apart.
LoadedConfig load_approval_config(const std::filesystem::path& path);
// The configuration a context starts with: the file's, the default when there is no file,
// and, when the file exists but cannot be read, the default lists under security deny
// (with a warning), so a damaged file never widens the policy.
ApprovalConfig initial_approval_config(const std::filesystem::path& path);
// Creates the parent directories and replaces the file atomically.
NodeResult<> save_approval_config(const std::filesystem::path& path, const ApprovalConfig& config);
// The two above on the blocking pool, for coroutines: a policy lock held by the caller is
// held across the awaited task, never across the file calls themselves.
pelto::async::Task<NodeResult<>> store_approval_config(std::filesystem::path path,
                                                       ApprovalConfig config);
pelto::async::Task<ApprovalConfig> read_initial_approval_config(std::filesystem::path path);

// Allow-list matching: a program given by bare name is compared by that name (a ".exe"
// suffix removed) ASCII case-insensitively; a program given with a directory matches
// only patterns that name that same path. "<name> *" admits any arguments; a plain
// pattern is the name alone (any arguments) or the whole command line.
bool allowlist_matches(std::string_view program, const std::vector<std::string>& args,
                       std::span<const std::string> patterns);
// How the allow list admits a command: by the program's name (a "<name> *" or plain name
// entry), or by an entry that spells out the whole command line.
enum class AllowMatch : std::uint8_t { None, Name, CommandLine };
AllowMatch allowlist_match(std::string_view program, const std::vector<std::string>& args,
                           std::span<const std::string> patterns);
// Deny-list matching also compares the base name of a program given with a directory, so
// naming a denied program by its path never slips past the list.
bool denylist_matches(std::string_view program, const std::vector<std::string>& args,
                      std::span<const std::string> patterns);
// What a remembered answer stores: the pattern that later runs of the program match.
std::string remembered_allow_pattern(std::string_view program);
std::string remembered_deny_pattern(std::string_view program);

// What `to` loosens against `from`, one text per change for the user to read: a wider
// security mode, a weaker ask mode (unless the new security is deny), allow-list entries
// added, deny-list entries removed (the lists outlive any later quick mode).
// Empty when `to` only tightens or keeps the policy.
std::vector<std::string> policy_loosenings(const ApprovalConfig& from, const ApprovalConfig& to);

// Sets security and ask from a quick mode ("ask", "deny", "allow", "auto-all",
// "auto-safe"; anything else is auto-safe with a warning).
void apply_exec_approval_mode(ApprovalConfig& config, std::string_view mode);

enum class ExecDecision : std::uint8_t { Allow, Prompt };
// A refusal is PermissionDenied with the policy's message. An allow-list entry that admits
// the program by name does not admit a use that starts another program or runs code given
// to it (code_running.hpp): that use prompts, whatever the ask mode.
NodeResult<ExecDecision> decide_exec(const ApprovalConfig& config, bool session_allow_all,
                                     std::string_view program,
                                     const std::vector<std::string>& args);

struct ApprovalBroker;

// The shared state through which every approval reaches the policy; the approval service
// of one configuration. Always held by shared pointer.
class ExecApprovalContext final : public ApprovalService,
                                  public std::enable_shared_from_this<ExecApprovalContext> {
 public:
  class ConfigGuard {
   public:
    ApprovalConfig& operator*() const { return *config_; }
    ApprovalConfig* operator->() const { return config_; }

   private:
    friend class ExecApprovalContext;
    ConfigGuard(pelto::async::AsyncMutex::Guard lock, ApprovalConfig* config)
        : lock_(std::move(lock)), config_(config) {}
    pelto::async::AsyncMutex::Guard lock_;
    ApprovalConfig* config_;
  };

  ExecApprovalContext(std::filesystem::path config_path, ApprovalConfig config,
                      std::shared_ptr<ApprovalBroker> broker);
  // The context the runtime creates: its file is `security_dir`/exec_approvals.json.
  static std::shared_ptr<ExecApprovalContext> create(const std::filesystem::path& security_dir,
                                                     std::shared_ptr<ApprovalBroker> broker);

  const std::filesystem::path& config_path() const { return config_path_; }
  const std::shared_ptr<ApprovalBroker>& broker() const { return broker_; }

  // Held across a whole decision or save; never across a prompt.
  pelto::async::Task<ConfigGuard> lock_config();

  bool session_allow_all() const { return session_allow_all_.load(); }
  void set_session_allow_all(bool on) { session_allow_all_.store(on); }

  // The pending-approval table: request id to the waiter's reply slot.
  void insert_pending(const std::string& request_id,
                      pelto::async::ReplySlot<ApprovalResponse> slot);
  std::optional<pelto::async::ReplySlot<ApprovalResponse>> take_pending(
      std::string_view request_id);
  std::size_t pending_count() const;

  pelto::async::Task<NodeResult<>> approve_sensitive_op(std::string operation,
                                                        std::string description) override;
  // The decision under the policy's lock, then the prompt when it asks for one.
  pelto::async::Task<NodeResult<>> approve_exec(
      std::string program, std::vector<std::string> args,
      std::optional<std::string> unverified_text) override;
  pelto::async::Task<nlohmann::ordered_json> exec_policy() override;
  // A policy that cannot be read is refused with "Invalid approval config: <reason>". One that
  // only tightens applies at once; one that loosens anything is first put to the user
  // through the approval prompt (even when the session allows everything), and nothing
  // changes unless the user approves.
  pelto::async::Task<NodeResult<>> replace_exec_policy(nlohmann::json policy) override;

 private:
  std::filesystem::path config_path_;
  std::shared_ptr<ApprovalBroker> broker_;
  pelto::async::AsyncMutex config_mutex_;
  ApprovalConfig config_;
  std::atomic<bool> session_allow_all_{false};
  mutable std::mutex pending_mutex_;
  std::unordered_map<std::string, pelto::async::ReplySlot<ApprovalResponse>> pending_;
};

using ExecApprovalContexts = std::vector<std::shared_ptr<ExecApprovalContext>>;

// The front-end command: applies the quick mode to every context (saving first, then
// changing the context and clearing its session allow-all), or, before the runtime is
// configured, to the file in the platform's security directory. An error is the display
// text of the NodeError.
pelto::async::Task<std::expected<void, std::string>> set_exec_approval_mode(
    ExecApprovalContexts contexts, const platform::NodePlatform& platform, std::string mode);

}  // namespace pelto::node_runtime::approvals
