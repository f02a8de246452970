#include "voice_wake/engine/wake_sequence.hpp"

#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"

namespace pelto::voice_wake {

namespace {

using namespace std::chrono_literals;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_leading_noise(char32_t c) {
  if (is_white_space(c)) return true;
  if (c >= 0x21 && c <= 0x7E) {
    return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  }
  return c == U'，' || c == U'。' || c == U'、' || c == U'！' || c == U'？' || c == U'：' ||
         c == U'；' || c == U'…';
}

}  // namespace

std::size_t count_characters(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string trim_wake_command(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t c = 0;
    const std::size_t len = pelto::encoding::decode_utf8_at(text, at, c);
    if (len == 0 || !is_leading_noise(c)) break;
    at += len;
  }
  return std::string(pelto::encoding::trim_unicode_white_space(text.substr(at)));
}

void PendingWakeSlot::store(PendingWake wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

std::optional<PendingWake> PendingWakeSlot::take() {
  std::lock_guard lock(mu_);
  return std::exchange(wake_, std::nullopt);
}

std::optional<PendingWake> PendingWakeSlot::peek() const {
  std::lock_guard lock(mu_);
  return wake_;
}

void PendingWakeSlot::ack(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (wake_ && wake_->id == id) wake_.reset();
}

WakeSequencer::WakeSequencer(std::shared_ptr<CaptureShared> shared,
                             std::shared_ptr<std::atomic<std::uint64_t>> sequence,
                             clock::Clock& clock, Send send)
    : shared_(std::move(shared)),
      sequence_(std::move(sequence)),
      clock_(clock),
      send_(std::move(send)) {}

bool WakeSequencer::has_queued_segment() const {
  std::lock_guard lock(shared_->queue_mu);
  return !shared_->queue.empty();
}

void WakeSequencer::deliver(WakeMatch match) {
  if (shared_->stop.load()) return;
  const auto id = std::exchange(open_wake_id_, std::nullopt);
  if (!id) return;
  last_delivered_at_ = clock_.now();
  send_(WakeReady{*id, std::move(match)});
}

void WakeSequencer::on_failure(const std::string& kind) {
  send_(RecognizeFailed{kind});
  if (auto waiting = std::exchange(awaiting_, std::nullopt)) deliver(std::move(waiting->match));
}

void WakeSequencer::on_reply(const RecognizeReply& reply, clock::Nanos ended_at) {
  send_(Recognized{});
  if (!reply.text.empty()) send_(WakeHeard{reply.text});
  if (!reply.match) {
    pelto::log::get("voice_wake")
        ->info("[voice_wake] segment recognized: {} chars, no name", count_characters(reply.text));
  }
  if (auto waiting = std::exchange(awaiting_, std::nullopt)) {
    if (!reply.match) {
      WakeMatch m = std::move(waiting->match);
      m.command = trim_wake_command(reply.text);
      deliver(std::move(m));
      return;
    }
    if (auto id = std::exchange(open_wake_id_, std::nullopt)) send_(WakeAbandoned{*id});
  }
  if (!reply.match) return;
  const WakeMatch& m = *reply.match;
  if (last_delivered_at_ && clock_.now() - *last_delivered_at_ < 1500ms) return;
  const std::uint64_t id = sequence_->fetch_add(1) + 1;
  open_wake_id_ = id;
  send_(WakeNamed{id, m});
  if (!m.command.empty()) return deliver(m);
  while (true) {
    if (shared_->stop.load()) return deliver(m);
    bool started_later = false;
    {
      std::lock_guard lock(shared_->mu);
      started_later = shared_->speech_started_at && *shared_->speech_started_at > ended_at;
    }
    if (shared_->speaking.load() || started_later || has_queued_segment()) {
      awaiting_ = Awaiting{m, clock_.now()};
      return;
    }
    if (clock_.now() - ended_at >= 600ms) return deliver(m);
    clock_.sleep_for(20ms);
  }
}

void WakeSequencer::on_idle() {
  if (!awaiting_) return;
  const auto now = clock_.now();
  if (now - awaiting_->since < 20s) {
    bool recent_end = false;
    {
      std::lock_guard lock(shared_->mu);
      recent_end = shared_->speech_ended_at && now - *shared_->speech_ended_at < 300ms;
    }
    if (shared_->speaking.load() || recent_end || has_queued_segment()) return;
  }
  auto waiting = std::exchange(awaiting_, std::nullopt);
  deliver(std::move(waiting->match));
}

void WakeSequencer::on_final() {
  if (auto id = std::exchange(open_wake_id_, std::nullopt)) send_(WakeAbandoned{*id});
  awaiting_.reset();
}

void WakeSequencer::attach(RecognizeInputs& inputs) {
  inputs.outcome = [this](const RecognizeResult& r, clock::Nanos ended_at) {
    if (r) {
      on_reply(*r, ended_at);
    } else {
      on_failure(r.error());
    }
  };
  inputs.idle = [this] { on_idle(); };
  inputs.finished = [this] { on_final(); };
}

}  // namespace pelto::voice_wake
