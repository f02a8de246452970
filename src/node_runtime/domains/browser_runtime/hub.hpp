#pragma once
// The browser hub: the running application's end of the links to the companion extension.
// Each paired extension holds one WebSocket to the hub's loopback listener; the hub keeps the
// table of those links, their outgoing queues and the requests waiting on them, forwards the
// extensions' events to the pages and routes requests to a chosen link.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/async/broadcast.hpp"
#include "common/async/reply_slot.hpp"
#include "common/async/task.hpp"
#include "common/clock/async_clock.hpp"
#include "node_runtime/domains/browser_runtime/link_queue.hpp"

namespace pelto::node_runtime {
class AppHandle;
}

namespace pelto::node_runtime::browser_runtime {

// The build's own version, the one `pelto --version` prints.
inline constexpr std::string_view kHostVersion = PELTO_VERSION;
inline constexpr std::uint32_t kHostProtocolVersion = 1;
inline constexpr std::string_view kUpgradePath = "/browser-link";

// The deadlines of the replies waited for on a hub, watched by one sleeping task for all of
// them rather than one task per request.
class ReplyDeadlines : public std::enable_shared_from_this<ReplyDeadlines> {
 public:
  using Key = std::pair<pelto::clock::AsyncClock::TimePoint, std::uint64_t>;
  explicit ReplyDeadlines(std::shared_ptr<pelto::clock::AsyncClock> clock)
      : clock_(std::move(clock)) {}
  // Runs `on_due` once `at` has passed, unless withdrawn first; the watching task, when none
  // runs, is started on `ex`.
  Key add(pelto::clock::AsyncClock::TimePoint at, std::function<void()> on_due,
          pelto::async::Executor ex);
  void withdraw(const Key& key);

 private:
  // Held by the watching task's frame: however the task ends, even torn down with its
  // executor before it ran, the next deadline added starts another.
  struct Lease {
    std::shared_ptr<ReplyDeadlines> self;
    std::uint64_t generation = 0;
    Lease(std::shared_ptr<ReplyDeadlines> s, std::uint64_t g) : self(std::move(s)), generation(g) {}
    Lease(Lease&& other) noexcept = default;
    Lease(const Lease&) = delete;
    ~Lease();
  };
  static pelto::async::Task<void> sweep(Lease lease);
  std::shared_ptr<pelto::clock::AsyncClock> clock_;
  std::mutex mu_;
  std::map<Key, std::function<void()>> due_;
  std::uint64_t next_key_ = 0;
  std::uint64_t generation_ = 0;
  bool sweeping_ = false;
  pelto::clock::AsyncClock::TimePoint armed_for_{};
  pelto::async::Notify earlier_;
};

struct HubSettings {
  std::chrono::milliseconds hello_limit{5000};
  std::chrono::milliseconds idle_limit{45000};
  std::shared_ptr<pelto::clock::AsyncClock> clock = pelto::clock::system_async_clock();
  // The extensions whose origins may upgrade; empty means allowed_extension_ids().
  std::vector<std::string> allowed_ids{};
  // What one link's outbox may hold before the link is closed.
  pelto::async::QueueBound outbox = kLinkOutboxBound;
};

// The six descriptive fields of a link.
struct BrowserInfo {
  std::string browser_id;
  std::string label;
  std::string extension_version;
  std::uint32_t protocol_version = 0;
  std::uint64_t connected_at = 0;
  std::uint64_t last_active_at = 0;
};
nlohmann::ordered_json browser_info_json(const BrowserInfo& info);

// One connected extension: its descriptive fields (connected_at and last_active_at in epoch
// milliseconds), its outgoing queue and the requests waiting on it.
struct BrowserLink : BrowserInfo {
  std::shared_ptr<LinkOutbox> sender;
  std::map<std::string, pelto::async::ReplySlot<nlohmann::json>> pending;
  std::uint64_t conn_id = 0;

  // Drops the queue's sending end and every reply slot, so the writer ends once the queue is
  // drained and the waiting requests learn at once that the link is gone.
  void discard();
};

struct HubState {
  std::vector<std::string> registered_hosts;
  std::map<std::string, BrowserLink> links;
  bool ever_connected = false;
};

struct HubEvent {
  std::string browser_id;
  nlohmann::json frame;
};

class BrowserLinkHub : public std::enable_shared_from_this<BrowserLinkHub> {
 public:
  static std::shared_ptr<BrowserLinkHub> create(HubSettings settings = {});

  const std::string& token() const { return token_; }
  pelto::clock::AsyncClock::TimePoint created_at() const { return created_at_; }
  pelto::clock::AsyncClock& clock() const { return *settings_.clock; }
  const HubSettings& settings() const { return settings_; }

  pelto::async::Broadcast<HubEvent>& events() { return events_; }

  std::optional<std::uint16_t> port() const;
  void set_port(std::uint16_t port);

  // The state lock guards `state`; it is never held across a wait.
  std::mutex& state_mutex() const { return state_mu_; }
  HubState& state() { return state_; }

  // A slot set at the next change of the link table; take it under the state lock before
  // looking at the links, so a change between the look and the wait is not missed.
  pelto::async::ReplySlot<bool> link_changed_locked() const { return link_changed_; }
  void notify_link_changed();

  std::uint64_t next_conn_id() { return next_conn_id_.fetch_add(1); }

  // Stores the unread count; on a change, queues the badge frame on every link.
  void set_unread(std::uint32_t count);
  std::uint32_t unread() const { return unread_.load(); }
  // Exchanges the unread count without sending anything; the previous count.
  std::uint32_t swap_unread(std::uint32_t count) { return unread_.exchange(count); }
  // Queues a text message on every link.
  void send_to_all_links(const std::string& text);

  // The accept loop runs for as long as the hub.
  void keep_accept_task(pelto::async::TaskHandle task);

  // Publishes the link-lost frame for this browser; touches no table.
  void link_disconnected(const std::string& browser_id);

  ReplyDeadlines& reply_deadlines() const { return *reply_deadlines_; }

  BrowserLinkHub(HubSettings settings, std::string token);

 private:
  HubSettings settings_;
  std::string token_;
  pelto::clock::AsyncClock::TimePoint created_at_;
  pelto::async::Broadcast<HubEvent> events_{64};
  mutable std::mutex port_mu_;
  std::optional<std::uint16_t> port_;
  mutable std::mutex state_mu_;
  HubState state_;
  mutable pelto::async::ReplySlot<bool> link_changed_;
  std::atomic<std::uint64_t> next_conn_id_{1};
  std::atomic<std::uint32_t> unread_{0};
  std::mutex task_mu_;
  pelto::async::TaskHandle accept_task_;
  std::shared_ptr<ReplyDeadlines> reply_deadlines_;
};

// The process-wide hub, created on first use.
std::shared_ptr<BrowserLinkHub> browser_link_hub();

nlohmann::json badge_update_message(std::uint32_t unread);
// The link-lost frame the hub publishes itself.
nlohmann::json link_lost_frame();

// Under the state lock.
BrowserLink* find_link(HubState& state, const std::string& browser_id);

// The listener on 127.0.0.1; `port` 0 picks an ephemeral port. Serving it is the accept loop.
class HubListener {
 public:
  ~HubListener();
  std::uint16_t port() const;
  struct Impl;
  explicit HubListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
std::expected<std::unique_ptr<HubListener>, std::string> bind_hub_listener(
    pelto::async::Executor ex, std::uint16_t port = 0);

// Serves the listener for as long as the task runs: one session task per connection.
pelto::async::Task<void> browser_link_accept_loop(std::shared_ptr<BrowserLinkHub> hub,
                                                  std::unique_ptr<HubListener> listener);

// Forwards extension events to the pages as "browser-extension-event" {browserId, frame}.
pelto::async::Task<void> forward_extension_events(
    std::shared_ptr<AppHandle> app,
    std::shared_ptr<pelto::async::BroadcastReceiver<HubEvent>> receiver);

}  // namespace pelto::node_runtime::browser_runtime

namespace pelto::node_runtime::browser_runtime {

// Routing on the hub: choosing, waiting for, sending to and forgetting on a link.

// Most recently active first; stable.
std::vector<BrowserInfo> list_links(BrowserLinkHub& hub);
// A link is to be expected: one has connected before, or the hub is younger than 30 seconds.
bool expect_link_soon(BrowserLinkHub& hub);
// With an id, that link or none; else the most recently active one.
std::optional<std::string> pick_link(BrowserLinkHub& hub, const std::optional<std::string>& id);
// A chosen link, or none at the deadline.
pelto::async::Task<std::optional<std::string>> wait_for_link(
    std::shared_ptr<BrowserLinkHub> hub, pelto::clock::AsyncClock::TimePoint deadline,
    std::optional<std::string> id);

enum class SendOutcome { Sent, NotSent, Duplicate };
struct SendResult {
  SendOutcome outcome = SendOutcome::NotSent;
  pelto::async::ReplySlot<nlohmann::json> reply{};
};
// Queues the text `message` on the link and records a reply slot under `request_id`. A link
// whose writer has ended is dropped (NotSent); a request id already pending there is refused
// (Duplicate) and the pending one left alone. Holds no lock while queueing, so an idle writer
// may send the frame before this returns.
SendResult hub_send_or_drop_link(BrowserLinkHub& hub, const std::string& link,
                                 const std::string& request_id, std::string message);
void forget_pending(BrowserLinkHub& hub, const std::string& link, const std::string& request_id);
// Removes the pending slot and queues `cancel` on the link, when it still exists.
void cancel_pending(BrowserLinkHub& hub, const std::string& link, const std::string& request_id,
                    const nlohmann::json& cancel);

nlohmann::json runtime_error_reply(const std::string& request_id, std::string_view code,
                                   std::string_view message, bool retryable);
nlohmann::json browser_unavailable_error(BrowserLinkHub& hub, const std::string& request_id,
                                         const std::optional<std::string>& browser_id);
// Adds "timing"."hostMs"; nothing when the reply or its "timing" is no object.
void add_host_timing(nlohmann::json& reply, std::uint64_t host_ms);

}  // namespace pelto::node_runtime::browser_runtime
