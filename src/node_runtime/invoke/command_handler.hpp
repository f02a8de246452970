#pragma once
// The contract between the node runtime and its command domains, and the
// table that maps a full command name to the domain serving it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/cancellation_token.hpp"
#include "common/encoding/string_hash.hpp"
#include "node_runtime/domain_factory.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::json {
struct Value;
}

namespace pelto::node_runtime {

class RateLimiter;
class AuditLogger;

// What a domain that runs another domain's command settles for it beforehand.
struct PeerCall {
  // The folders the command's paths are confined to, in place of the process's policy.
  std::vector<std::filesystem::path> roots;
  // The calling domain asked the user about this very action already.
  bool approved = false;
};

// The deadline an invocation gets when it names none; a domain that words its own timeout
// answer names the same figure.
inline constexpr std::uint64_t kDefaultInvokeTimeoutMs = 30000;

// One invocation from the gateway, handed to its domain by value.
struct InvokeRequest {
  std::string id;
  std::string node_id;
  std::string command;                      // full command name, such as "fs.read" or "cu_observe"
  nlohmann::json params;                    // null when absent or unreadable
  std::optional<std::uint64_t> timeout_ms;  // absent means the runtime's default deadline
  std::optional<std::string> idempotency_key;  // carried unchanged; the runtime does not use it
  // The params as the gateway wrote them, kept only when their object repeats a member, which
  // `params` (the last of each) cannot show.
  std::shared_ptr<const pelto::json::Value> params_source{};
  // When the runtime gives up on the invocation; a token that fires from then on fired for it.
  std::optional<pelto::async::Clock::time_point> deadline{};
  // Set only by a domain calling through the dispatcher, never from a gateway frame.
  std::shared_ptr<const PeerCall> peer;
};

// One object per command domain, shared by every holder and called from many
// tasks at once: any mutable state inside is the domain's own business.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;

  // Full command names this domain serves, such as "fs.read" or "cu_observe".
  virtual std::vector<std::string> commands() const = 0;

  // The only entry the runtime calls. `token` fires when the gateway cancels the
  // invocation or its deadline passes; the runtime stops awaiting the operation then
  // whether or not the domain watches the token.
  virtual pelto::async::Task<CommandResult> handle(InvokeRequest request,
                                                   pelto::async::CancellationToken token) = 0;
};

// Built while the runtime is configured, then shared read-only by every
// invocation task, so lookups take no lock.
class CommandDispatcher {
 public:
  // Registers every name the handler lists under its domain's name. A name another domain
  // already serves is refused whole, naming both domains, and nothing of this handler is
  // registered: one command silently moving to another domain would run the wrong code.
  std::expected<void, std::string> register_handler(std::shared_ptr<CommandHandler> handler,
                                                    std::string_view domain = {});

  // Exact, case-sensitive lookup; no prefix or domain fallback.
  std::shared_ptr<CommandHandler> find(std::string_view command) const;
  // The same lookup, with a miss turned into CommandNotFound carrying the name.
  NodeResult<std::shared_ptr<CommandHandler>> lookup(std::string_view command) const;

  std::size_t size() const { return handlers_.size(); }

  void set_audit_logger(std::shared_ptr<AuditLogger> logger) { audit_logger_ = std::move(logger); }
  const std::shared_ptr<AuditLogger>& audit_logger() const { return audit_logger_; }
  // Absent means no rate limit is applied.
  void set_rate_limiter(std::shared_ptr<RateLimiter> limiter) {
    rate_limiter_ = std::move(limiter);
  }
  const std::shared_ptr<RateLimiter>& rate_limiter() const { return rate_limiter_; }

 private:
  struct Entry {
    std::shared_ptr<CommandHandler> handler;
    std::string domain;
  };
  pelto::encoding::StringMap<Entry> handlers_;
  std::shared_ptr<AuditLogger> audit_logger_;
  std::shared_ptr<RateLimiter> rate_limiter_;
};

// "the command <name> is registered by both the <first> and the <second> domains".
std::string duplicate_command_text(std::string_view command, std::string_view first,
                                   std::string_view second);

// Fails when two domains of the set list one command name (or one lists it twice): the
// runtime refuses to start with such a set.
std::expected<void, std::string> check_command_names(const DomainSet& domains);

}  // namespace pelto::node_runtime
