#pragma once
// What one avatar's supervisor, gateway sessions and invocation tasks share,
// and the small seams to the node and the application (events to the pages, the tray).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/async/cancellation_token.hpp"
#include "common/async/cell.hpp"
#include "common/async/mutex.hpp"
#include "common/async/reply_slot.hpp"
#include "common/async/task.hpp"
#include "common/clock/async_clock.hpp"
#include "node_runtime/app_handle.hpp"
#include "node_runtime/avatar_link.hpp"
#include "node_runtime/config/node_config.hpp"
#include "node_runtime/gateway/gateway_frames.hpp"
#include "node_runtime/node_runtime.hpp"

namespace pelto::node_runtime {

class CommandDispatcher;
class TrayStatus;
class GatewaySocket;  // gateway_socket.hpp

// Keeps every event, for tests and diagnostics.
class RecordingEventSink : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;
  std::vector<Event> events() const;
  std::vector<Event> events_named(std::string_view name) const;
  // Waits until at least `count` events carry `name`.
  bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

enum class ConnectionState : std::uint8_t {
  Disconnected,
  Connecting,
  Connected,
  Reconnecting,
  Error
};

// "disconnected", "connecting", "connected", "reconnecting", "error".
std::string_view state_text(ConnectionState state);

// How many of the node's own requests one connection keeps waiting for an answer.
inline constexpr std::size_t kMaxPendingRequests = 64;

// How many invocations one connection runs at once; the gateway gets an error for more.
inline constexpr std::size_t kMaxPendingInvokes = 1024;

// Running invocations of one connection. Each entry has its own key, so two
// invocations that share an id never remove each other's token.
class PendingInvokes {
 public:
  explicit PendingInvokes(std::size_t capacity = kMaxPendingInvokes) : capacity_(capacity) {}
  enum class Refusal { Full, InFlight };
  // The entry's key; refused when `capacity` invocations already run, or when one with this id
  // still runs (the gateway could not tell their answers apart, nor cancel only one of them).
  std::expected<std::uint64_t, Refusal> insert(std::string id,
                                               pelto::async::CancellationToken token);
  void remove(std::uint64_t key);
  // Cancels every running invocation with this id; false when none runs.
  bool cancel(std::string_view id);
  // Takes every entry out; the caller cancels them after the lock is released.
  std::vector<pelto::async::CancellationToken> take_all();
  bool empty() const;
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string id;
    pelto::async::CancellationToken token;
  };
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::uint64_t next_key_ = 1;
  std::map<std::uint64_t, Entry> entries_;
};

// The bounds of a session. Tests shorten them; the application keeps the defaults.
struct GatewayTimings {
  std::chrono::milliseconds open{15000};
  std::chrono::milliseconds challenge{3000};
  std::chrono::milliseconds handshake{10000};
  std::chrono::milliseconds send{10000};
  std::chrono::milliseconds close{10000};
};

// The write half of the current socket, shared by every task that sends. Only
// send_frame touches `socket`, and only while holding `mutex`.
struct WriterSlot {
  pelto::async::AsyncMutex mutex;
  std::shared_ptr<GatewaySocket> socket;
  std::chrono::milliseconds send_timeout{10000};
};

class ConnectionContext;
using ContextPtr = std::shared_ptr<ConnectionContext>;

struct NodeListTimings {
  std::chrono::milliseconds first_delay{2000};
  std::chrono::milliseconds period{30000};
  std::chrono::milliseconds answer_wait{8000};
};

// Subscribes a handler to the pages' "node-runtime:send-node-event" events (the
// handler gets the payload text); the returned function unsubscribes.
using NodeEventSubscribe =
    std::function<std::function<void()>(std::function<void(std::string payload)>)>;

// What a session needs of the node above it to serve invocations and run its companion tasks
// (the device-list poll, the pages' node events forwarded).
struct SessionWiring {
  // Where invocation and companion tasks run.
  pelto::async::Executor executor;
  // Empty: the pages' node events are not forwarded.
  NodeEventSubscribe subscribe_node_events;
  // Run after every answered invocation (the closing of idle avatar connections); may be empty.
  std::function<pelto::async::Task<void>()> after_invoke;
  NodeListTimings node_list;
};

// Built once per configured avatar and shared by reference; outlives every session.
class ConnectionContext {
 public:
  ConnectionContext(NodeConfig config, std::filesystem::path data_dir,
                    std::shared_ptr<EventSink> events);

  const NodeConfig config;
  const std::filesystem::path data_dir;
  const std::shared_ptr<EventSink> events;

  // Set before the supervisor starts, then read-only. Without a runtime every event is
  // emitted and the tray is updated for this avatar; without a menu the tray is not touched.
  std::weak_ptr<NodeRuntime> runtime;
  std::shared_ptr<TrayStatus> menu;
  std::shared_ptr<AvatarLink> avatar_link;
  std::shared_ptr<CommandDispatcher> dispatcher;
  // Without it a session reads invocation frames and runs none, and starts no companion task.
  std::optional<SessionWiring> wiring;
  GatewayTimings timings;
  // What the heartbeat and the opening bound are measured on; tests move it by hand.
  std::shared_ptr<pelto::clock::AsyncClock> clock = pelto::clock::system_async_clock();
  // A CA file trusted for wss besides the system store; the application leaves it to
  // the PELTO_EXTRA_CA_FILE environment variable.
  std::optional<std::filesystem::path> extra_ca_file;

  const std::shared_ptr<WriterSlot> writer = std::make_shared<WriterSlot>();
  pelto::async::AsyncCell<ConnectionState> state{ConnectionState::Disconnected};
  // Requests the node itself sent, by id, waiting for their response frame; at most
  // kMaxPendingRequests.
  pelto::async::AsyncCell<std::unordered_map<std::string, pelto::async::ReplySlot<nlohmann::json>>>
      pending_requests;
  const std::shared_ptr<PendingInvokes> pending_invokes = std::make_shared<PendingInvokes>();

  // Emits to the pages unless this context is no longer its avatar's entry in the
  // runtime; true when emitted.
  bool emit(std::string_view name, const nlohmann::ordered_json& payload) const;

  // Sets the shutdown flag, then wakes every wait on the shutdown signal.
  void request_shutdown();
  bool shutdown_requested() const { return shutdown_flag_.load(); }
  // Completes once shutdown has been requested, also when that happened before the
  // wait began: the signal is a level, so a wake-up is never lost between a check and a wait.
  pelto::async::Task<void> shutdown_signalled() const { return wake_.cancelled(); }

 private:
  std::atomic<bool> shutdown_flag_{false};
  pelto::async::CancellationToken wake_;
};

}  // namespace pelto::node_runtime
