#include "voice_wake/engine/wake_sequence.hpp"

#include <gtest/gtest.h>

#include "common/log/log.hpp"

namespace pelto::voice_wake {
namespace {

using namespace std::chrono_literals;

std::string describe(const WakeWorkerEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, WakeHeard>) return "heard:" + v.text;
        if constexpr (std::is_same_v<T, WakeNamed>)
          return "named:" + std::to_string(v.id) + ":" + v.match.avatar_id;
        if constexpr (std::is_same_v<T, WakeReady>) {
          return "wake:" + std::to_string(v.id) + ":" + v.match.avatar_id + ":" + v.match.command;
        }
        if constexpr (std::is_same_v<T, WakeAbandoned>) return "abandoned:" + std::to_string(v.id);
        if constexpr (std::is_same_v<T, RecognizeFailed>) return "failed:" + v.kind;
        return "recognized";
      },
      e);
}

class WakeSequenceTest : public ::testing::Test {
 protected:
  WakeSequencer& seq() {
    if (!seq_) {
      seq_ = std::make_unique<WakeSequencer>(
          shared_, sequence_, clock_,
          [this](const WakeWorkerEvent& e) { events_.push_back(describe(e)); });
    }
    return *seq_;
  }
  RecognizeReply named(std::string avatar, std::string command = "", std::string text = "Nova") {
    return {std::move(text), WakeMatch{std::move(avatar), "Nova", std::move(command)}};
  }
  std::vector<std::string> take_events() { return std::exchange(events_, {}); }

  clock::TestClock clock_;
  std::shared_ptr<CaptureShared> shared_ = std::make_shared<CaptureShared>();
  std::shared_ptr<std::atomic<std::uint64_t>> sequence_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::string> events_;
  std::unique_ptr<WakeSequencer> seq_;
};

TEST_F(WakeSequenceTest, ANameWithACommandIsAnnouncedAndDeliveredAtOnce) {
  seq().on_reply(named("a1", "open my notes", "Nova, open my notes"), clock_.now());
  EXPECT_EQ(take_events(), (std::vector<std::string>{"recognized", "heard:Nova, open my notes",
                                                     "named:1:a1", "wake:1:a1:open my notes"}));
}

TEST_F(WakeSequenceTest, ALoneNameIsDeliveredAfter600msOfQuiet) {
  const auto ended = clock_.now();
  seq().on_reply(named("a1"), ended);
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{"recognized", "heard:Nova", "named:1:a1", "wake:1:a1:"}));
  EXPECT_GE(clock_.now() - ended, 600ms);
  EXPECT_LT(clock_.now() - ended, 620ms);
}

TEST_F(WakeSequenceTest, TheNextSegmentCarriesTheCommand) {
  shared_->speaking.store(true);
  seq().on_reply(named("a1"), clock_.now());
  EXPECT_EQ(take_events().back(), "named:1:a1");
  shared_->speaking.store(false);
  pelto::log::Capture capture;
  seq().on_reply({"，打开笔记。", std::nullopt}, clock_.now());
  EXPECT_TRUE(capture.contains("[voice_wake] segment recognized: 6 chars, no name"));
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{"recognized", "heard:，打开笔记。", "wake:1:a1:打开笔记。"}));
}

TEST_F(WakeSequenceTest, AnotherNameAbandonsTheWaitingWake) {
  shared_->speaking.store(true);
  seq().on_reply(named("a1"), clock_.now());
  take_events();
  seq().on_reply(named("a2", "hello"), clock_.now());
  EXPECT_EQ(take_events(), (std::vector<std::string>{"recognized", "heard:Nova", "abandoned:1",
                                                     "named:2:a2", "wake:2:a2:hello"}));
}

TEST_F(WakeSequenceTest, NamesRightAfterADeliveryAreIgnored) {
  seq().on_reply(named("a1", "x"), clock_.now());
  take_events();
  clock_.advance(1s);
  seq().on_reply(named("a1", "y"), clock_.now());
  EXPECT_EQ(take_events(), (std::vector<std::string>{"recognized", "heard:Nova"}));
  clock_.advance(500ms);
  seq().on_reply(named("a1", "z"), clock_.now());
  EXPECT_EQ(take_events().back(), "wake:2:a1:z");
}

TEST_F(WakeSequenceTest, AWaitingWakeIsDeliveredAfter20sOfSpeech) {
  shared_->speaking.store(true);
  seq().on_reply(named("a1"), clock_.now());
  take_events();
  clock_.advance(19s);
  seq().on_idle();
  EXPECT_TRUE(take_events().empty());
  clock_.advance(1s);
  seq().on_idle();
  EXPECT_EQ(take_events(), (std::vector<std::string>{"wake:1:a1:"}));
}

TEST_F(WakeSequenceTest, QuietAndEmptyQueueEndTheWaitOnAnIdleTurn) {
  shared_->speaking.store(true);
  seq().on_reply(named("a1"), clock_.now());
  take_events();
  shared_->speaking.store(false);
  {
    std::lock_guard lock(shared_->mu);
    shared_->speech_ended_at = clock_.now();
  }
  seq().on_idle();  // speech ended just now: keep waiting
  EXPECT_TRUE(take_events().empty());
  clock_.advance(300ms);
  seq().on_idle();
  EXPECT_EQ(take_events(), (std::vector<std::string>{"wake:1:a1:"}));
}

TEST_F(WakeSequenceTest, StopAbandonsAndFailuresDeliverWithoutACommand) {
  shared_->speaking.store(true);
  seq().on_reply(named("a1"), clock_.now());
  take_events();
  shared_->stop.store(true);
  seq().on_failure("network");  // delivering does nothing under stop
  seq().on_final();
  EXPECT_EQ(take_events(), (std::vector<std::string>{"failed:network", "abandoned:1"}));

  shared_->stop.store(false);
  seq_.reset();
  seq().on_reply(named("a1"), clock_.now());  // still speaking: the wake waits
  EXPECT_EQ(take_events().back(), "named:2:a1");
  seq().on_failure("unauthorized");
  EXPECT_EQ(take_events(), (std::vector<std::string>{"failed:unauthorized", "wake:2:a1:"}));
  seq().on_reply({"just talking", std::nullopt}, clock_.now());
  EXPECT_EQ(take_events(), (std::vector<std::string>{"recognized", "heard:just talking"}));
}

TEST(WakeCommand, LeadingNoiseGoesTrailingPunctuationStays) {
  EXPECT_EQ(trim_wake_command("，打开笔记。"), "打开笔记。");
  EXPECT_EQ(trim_wake_command(" ... open my notes! "), "open my notes!");
  EXPECT_EQ(trim_wake_command("\u3000：；…、！？open"), "open");
  EXPECT_EQ(trim_wake_command("--"), "");
  EXPECT_EQ(trim_wake_command("42 things"), "42 things");
}

TEST(PendingWake, AckOnlyItsOwnIdAndTakeOnce) {
  PendingWakeSlot slot;
  slot.store({"a1", "Nova", "open", "ready", 7});
  slot.ack(6);
  ASSERT_TRUE(slot.peek().has_value());
  EXPECT_EQ(slot.take()->id, 7u);
  EXPECT_EQ(slot.take(), std::nullopt);
  slot.store({"a1", "Nova", "", "named", 8});
  slot.ack(8);
  EXPECT_EQ(slot.peek(), std::nullopt);
}

}  // namespace
}  // namespace pelto::voice_wake
