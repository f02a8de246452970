#pragma once
// From recognition outcomes to wakes: a wake is announced as soon as a name is heard, waits
// briefly for a command when the name came alone, takes the next segment's words as its
// command, is abandoned when another name interrupts it, and names heard right after a
// delivered wake are ignored. Runs on the recognize worker's thread; what it decides leaves
// as events for the application to deliver.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock/clock.hpp"
#include "voice_wake/engine/capture.hpp"
#include "voice_wake/engine/recognize.hpp"

namespace pelto::voice_wake {

struct WakeHeard {
  std::string text;
};
struct WakeNamed {
  std::uint64_t id;
  WakeMatch match;
};
struct WakeReady {
  std::uint64_t id;
  WakeMatch match;
};
struct WakeAbandoned {
  std::uint64_t id;
};
struct RecognizeFailed {
  std::string kind;
};
struct Recognized {};
using WakeWorkerEvent =
    std::variant<WakeHeard, WakeNamed, WakeReady, WakeAbandoned, RecognizeFailed, Recognized>;

// Characters (code points) of UTF-8 text, as the log lines count them.
std::size_t count_characters(std::string_view text);

// Leading white space, ASCII punctuation and "，。、！？：；…" removed, then white space at
// both ends; punctuation at the end stays.
std::string trim_wake_command(std::string_view text);

// The latest wake until the pages take or acknowledge it.
struct PendingWake {
  std::string avatar_id;
  std::string matched_name;
  std::string command;
  std::string phase;  // "named" or "ready"
  std::uint64_t id = 0;
  bool operator==(const PendingWake&) const = default;
};

class PendingWakeSlot {
 public:
  void store(PendingWake wake);
  std::optional<PendingWake> take();
  std::optional<PendingWake> peek() const;
  // Clears the pending wake only when it has this id.
  void ack(std::uint64_t id);

 private:
  mutable std::mutex mu_;
  std::optional<PendingWake> wake_;
};

class WakeSequencer {
 public:
  using Send = std::function<void(const WakeWorkerEvent&)>;
  WakeSequencer(std::shared_ptr<CaptureShared> shared,
                std::shared_ptr<std::atomic<std::uint64_t>> sequence, clock::Clock& clock,
                Send send);

  void on_failure(const std::string& kind);
  void on_reply(const RecognizeReply& reply, clock::Nanos ended_at);
  void on_idle();
  void on_final();

  // Plugs the sequencer into the worker's hooks.
  void attach(RecognizeInputs& inputs);

 private:
  void deliver(WakeMatch match);
  bool has_queued_segment() const;

  struct Awaiting {
    WakeMatch match;
    clock::Nanos since;
  };
  std::shared_ptr<CaptureShared> shared_;
  std::shared_ptr<std::atomic<std::uint64_t>> sequence_;
  clock::Clock& clock_;
  Send send_;
  std::optional<std::uint64_t> open_wake_id_;
  std::optional<Awaiting> awaiting_;
  std::optional<clock::Nanos> last_delivered_at_;
};

}  // namespace pelto::voice_wake
