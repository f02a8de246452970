#pragma once
// The input tasks of the acting command. Pointer and typing tasks block (the act operation runs
// them on the blocking pool) inside with_gui_checked, which checks the accessibility permission
// and lends the body the thread's own input engine; keyboard and activation closures run on
// the main thread and answer once on a keyboard waiter; the semantic action task acts on an
// element through the automation library and focuses and retries once. Before the first event
// each task checks that what it is about to touch still belongs to an application the gate
// approved: an approval is for the applications it was shown, never for whatever lies there by
// input time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/reply_slot.hpp"
#include "common/async/task.hpp"
#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"
#include "node_runtime/domains/computer_use/input/targets.hpp"
#include "node_runtime/node_error.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::string_view kInputLog = "computer_use/macos_input";
inline constexpr std::string_view kNotApprovedTarget =
    "NOT_ACTIONABLE: the application at the input target is not the approved one; observe again";
// Typing after a click goes only to the application the click reached; nothing was typed.
inline constexpr std::string_view kClickedNotInFront =
    "NOT_ACTIONABLE: not_delivered: the application the click reached is not in front, so "
    "nothing was typed; observe again";
// A failure this soon after the start of a semantic action is worth one focus and retry.
inline constexpr std::chrono::milliseconds kSemanticRetryWindow{3'000};

// The main display's pixels per point: its mode's pixel width over its width in points; 1 when
// either cannot be read or the quotient is not finite or below 1.
double main_display_pixels_per_point();
// The same, read once for the life of the process.
double main_display_scale_factor();

// A capture pixel coordinate as a screen point: divided by the factor when it is above 1,
// rounded half away from zero, negative values 0.
std::uint32_t pixels_to_points(double pixels, double factor);

// Runs `body` with this thread's display input once accessibility is granted; the input is
// built on the first call of the thread (again after a failed build, or over another desktop).
NodeResult<nlohmann::json> with_gui_checked(
    const std::function<NodeResult<nlohmann::json>(tendril::DisplayInput&)>& body);

// The application owning the top window at `point` (in screen points), or without a point the
// frontmost application, when it is among the approved ones and, given `expected`, is that
// one; else kNotApprovedTarget.
NodeResult<std::int32_t> check_input_target(const CuTargets& approved,
                                            std::optional<tendril::Point> point,
                                            std::optional<std::int32_t> expected = std::nullopt);

// {"success": true, "length": UTF-8 bytes}, pasted into the focused element of the frontmost
// application, which must be approved and, given `into` (the application a click just
// reached), that one: else kClickedNotInFront.
NodeResult<nlohmann::json> gui_type_task(std::string text, const CuTargets& approved,
                                         std::optional<std::int32_t> into = std::nullopt);
// Moves to (x, y) in points and clicks `count` times ("left" twice: the double click); the
// application whose window it clicked.
NodeResult<std::int32_t> gui_click_task(std::string button, std::uint64_t count, std::int32_t x,
                                        std::int32_t y, const CuTargets& approved,
                                        std::optional<std::int32_t> expected = std::nullopt);
struct ScrollTask {
  std::optional<double> x, y;  // pixels of the main-display capture
  std::string direction = "down";
  std::optional<std::string> modifier;  // a key name of the engine's table
  std::uint32_t amount = 3;
};
NodeResult<nlohmann::json> gui_scroll_task(ScrollTask task, const CuTargets& approved);
NodeResult<nlohmann::json> gui_drag_task(std::int32_t start_x, std::int32_t start_y,
                                         std::int32_t end_x, std::int32_t end_y,
                                         const CuTargets& approved);

// --- Keyboard closures on the main thread ---------------------------------------------------

// The one-shot answer of a keyboard closure. The act operation keeps the receiver; the closure
// holds the sender, sends at most once, and reads whether anyone still waits.
class KeyboardWaiter {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> make();

 private:
  struct State {
    std::mutex mu;
    bool receiver_open = true;
    pelto::async::ReplySlot<NodeResult<nlohmann::json>> slot;
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender();
    bool receiver_open() const;
    // The first outcome only; later ones are dropped.
    void send(NodeResult<nlohmann::json> outcome);

   private:
    friend class KeyboardWaiter;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  class Receiver {
   public:
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    ~Receiver();
    // The outcome, or none once the sender went without one.
    pelto::async::Task<std::optional<NodeResult<nlohmann::json>>> wait();
    // The outcome when it was sent already.
    std::optional<NodeResult<nlohmann::json>> try_take();
    void close();

   private:
    friend class KeyboardWaiter;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
};

struct KeyboardTarget {
  std::optional<std::int32_t> pid;
  std::optional<std::string> bundle;
};

// Each runs on the main thread and sends exactly one outcome, unless the receiver had gone
// before it started.
void send_key_task(std::string key, KeyboardTarget target, CuTargets approved,
                   KeyboardWaiter::Sender waiter);
void send_hotkey_task(std::vector<std::string> keys, KeyboardTarget target, CuTargets approved,
                      KeyboardWaiter::Sender waiter);
void activate_app_task(KeyboardTarget target, KeyboardWaiter::Sender waiter);

// The library's key-combination command on the shared engine; "Empty key combo" for none.
NodeResult<nlohmann::json> press_key_combo(std::string_view combo);

// --- Semantic actions -----------------------------------------------------------------------

// One attempt of an action on the element (the bridge's ax_semantic_action).
using SemanticAttempt =
    std::function<NodeResult<nlohmann::json>(std::string_view ref, const SemanticAction&)>;

// Prepares the element's application, acts, and after a failure that is neither uncertain
// delivery nor a refusal about the target, within kSemanticRetryWindow of `start` on the common
// clock, focuses the element and acts once more.
NodeResult<nlohmann::json> semantic_action_task(std::string ref, std::optional<std::int32_t> pid,
                                                SemanticAction action,
                                                std::chrono::nanoseconds start);
NodeResult<nlohmann::json> semantic_action_task(std::string ref, std::optional<std::int32_t> pid,
                                                SemanticAction action,
                                                std::chrono::nanoseconds start,
                                                const SemanticAttempt& attempt);

}  // namespace pelto::node_runtime::computer_use
