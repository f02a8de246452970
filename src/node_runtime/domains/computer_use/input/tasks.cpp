#include "node_runtime/domains/computer_use/input/tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/clock/clock.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/accessibility/desktop.hpp"
#include "node_runtime/domains/computer_use/apps/launcher.hpp"
#include "node_runtime/domains/computer_use/input/keys.hpp"
#include "node_runtime/domains/computer_use/input/paste.hpp"
#include "tendril/core/commands/commands.hpp"
#include "tendril/macos/macos_adapter.hpp"

namespace pelto::node_runtime::computer_use {

using nlohmann::json;

namespace {

auto logger() { return pelto::log::get(kInputLog); }

// This thread's input and the desktop it was built over. The input only borrows the desktop's
// faces: a pool thread that keeps its input after the desktop is gone (a test's desktop,
// replaced by the next) must not keep that desktop and its processes alive, and an input is used
// only while its caller holds the adapter it was built over.
struct EngineCell {
  std::unique_ptr<tendril::DisplayInput> engine;
  std::weak_ptr<const void> desktop;
};
thread_local EngineCell engine_cell;

// `adapter` must outlive the use of the input this answers.
NodeResult<tendril::DisplayInput*> thread_engine(const tendril::macos::MacosAdapter& adapter,
                                                 bool& built_this_call) {
  const auto desktop = adapter.desktop_identity();
  if (engine_cell.engine && engine_cell.desktop.lock() == desktop) {
    built_this_call = false;
    return engine_cell.engine.get();
  }
  built_this_call = true;
  engine_cell.engine.reset();
  auto engine = new_gui_engine(adapter);
  if (!engine) return std::unexpected(engine.error());
  engine_cell.engine = std::move(*engine);
  engine_cell.desktop = desktop;
  return engine_cell.engine.get();
}

NodeResult<void> failed(std::string_view prefix, const tendril::AdapterResult<void>& done) {
  if (done) return {};
  return std::unexpected(
      NodeError::execution_failed(fmt::format("{}{}", prefix, done.error().message)));
}

std::optional<tendril::DisplayInput::Button> button_named(std::string_view name) {
  if (name == "left") return tendril::DisplayInput::Button::Left;
  if (name == "right") return tendril::DisplayInput::Button::Right;
  return std::nullopt;
}

std::optional<tendril::DisplayInput::Direction> direction_named(std::string_view name) {
  using D = tendril::DisplayInput::Direction;
  if (name == "up") return D::Up;
  if (name == "down") return D::Down;
  if (name == "left") return D::Left;
  if (name == "right") return D::Right;
  return std::nullopt;
}

tendril::Point point_of(std::int32_t x, std::int32_t y) {
  return {static_cast<double>(x), static_cast<double>(y)};
}

bool approved_pid(const CuTargets& approved, std::int32_t pid) {
  return std::any_of(approved.apps.begin(), approved.apps.end(),
                     [&](const CuTarget& t) { return t.pid == pid; });
}

// What a keyboard closure checks before its keys: a receiver that went first wants nothing, the
// permission, the activation, then the receiver again, since activation can outlast the caller.
// False when the closure is done.
bool keyboard_prelude(const KeyboardTarget& target, KeyboardWaiter::Sender& waiter) {
  if (!waiter.receiver_open()) return false;
  if (auto allowed = require_accessibility_permission(); !allowed) {
    waiter.send(std::unexpected(allowed.error()));
    return false;
  }
  if (target.pid || target.bundle) {
    if (auto activated = activate_app_target(target.pid, target.bundle); !activated) {
      waiter.send(std::unexpected(activated.error()));
      return false;
    }
    logger()->info("[cu] main-thread activation confirmed (pid={}, bundle={})",
                   target.pid ? std::to_string(*target.pid) : "none",
                   target.bundle.value_or("none"));
  }
  if (!waiter.receiver_open()) {
    waiter.send(std::unexpected(NodeError::cancelled("keyboard waiter closed after activation")));
    return false;
  }
  return true;
}

void press_on_main(std::string_view combo, const CuTargets& approved,
                   KeyboardWaiter::Sender& waiter) {
  if (auto engine = accessibility_engine(); !engine) {
    waiter.send(std::unexpected(engine.error()));
    return;
  }
  if (auto target = check_input_target(approved, std::nullopt); !target) {
    waiter.send(std::unexpected(target.error()));
    return;
  }
  waiter.send(press_key_combo(combo));
}

}  // namespace

double main_display_pixels_per_point() {
  auto adapter = tendril::macos::live_adapter();
  return adapter ? (*adapter)->main_display_pixels_per_point() : 1.0;
}

double main_display_scale_factor() {
  static const double factor = main_display_pixels_per_point();
  return factor;
}

std::uint32_t pixels_to_points(double pixels, double factor) {
  const double points = factor > 1 ? pixels / factor : pixels;
  if (!(points > 0)) return 0;
  const double rounded = std::round(points);
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rounded);
}

NodeResult<json> with_gui_checked(
    const std::function<NodeResult<json>(tendril::DisplayInput&)>& body) {
  const auto checked_from = pelto::clock::now();
  if (auto allowed = require_accessibility_permission(); !allowed) {
    return std::unexpected(allowed.error());
  }
  const auto check_ms = elapsed_ms_since(checked_from);
  const auto ready_from = pelto::clock::now();
  bool built = false;
  NodeResult<json> result;
  auto adapter = tendril::macos::live_adapter();
  if (!adapter) {
    built = true;
    result = std::unexpected(NodeError::execution_failed("Failed to init automation engine: " +
                                                         adapter.error().message));
  } else if (auto engine = thread_engine(**adapter, built); !engine) {
    result = std::unexpected(engine.error());
  } else {
    result = body(**engine);
  }
  logger()->info(
      "[cu-timing] with_gui_checked: check_accessibility={}ms gui_ready+run={}ms "
      "(built_this_call={})",
      check_ms, elapsed_ms_since(ready_from), built);
  return result;
}

NodeResult<std::int32_t> check_input_target(const CuTargets& approved,
                                            std::optional<tendril::Point> point,
                                            std::optional<std::int32_t> expected) {
  std::optional<std::int32_t> owner;
  if (point) {
    const auto windows = on_screen_cg_windows(list_cg_windows());
    auto top = std::find_if(windows.begin(), windows.end(), [&](const CgWindow& w) {
      return point->x >= w.left && point->x <= w.right && point->y >= w.top && point->y <= w.bottom;
    });
    if (top != windows.end()) owner = top->owner_pid;
  } else {
    const json front = frontmost_app();
    if (auto pid = front.find("pid"); pid != front.end() && pid->is_number_integer()) {
      owner = pid->get<std::int32_t>();
    }
  }
  if (owner && approved_pid(approved, *owner) && (!expected || *owner == *expected)) {
    return *owner;
  }
  return std::unexpected(NodeError::execution_failed(std::string(kNotApprovedTarget)));
}

NodeResult<json> gui_type_task(std::string text, const CuTargets& approved,
                               std::optional<std::int32_t> into) {
  return with_gui_checked([&](tendril::DisplayInput&) -> NodeResult<json> {
    if (auto target = check_input_target(approved, std::nullopt, into); !target) {
      if (into)
        return std::unexpected(NodeError::execution_failed(std::string(kClickedNotInFront)));
      return std::unexpected(target.error());
    }
    if (auto pasted = paste_text(text); !pasted) return std::unexpected(pasted.error());
    return json{{"success", true}, {"length", text.size()}};
  });
}

NodeResult<std::int32_t> gui_click_task(std::string button, std::uint64_t count, std::int32_t x,
                                        std::int32_t y, const CuTargets& approved,
                                        std::optional<std::int32_t> expected) {
  std::int32_t owner = 0;
  auto done = with_gui_checked([&](tendril::DisplayInput& engine) -> NodeResult<json> {
    // Refused before anything moves: a validation error means nothing was delivered.
    const auto which = button_named(button);
    if (!which) {
      return std::unexpected(NodeError::validation_failed(
          fmt::format("Invalid button '{}', expected left|right", button)));
    }
    auto target = check_input_target(approved, point_of(x, y), expected);
    if (!target) return std::unexpected(target.error());
    owner = *target;
    if (auto moved = failed("Mouse move failed: ", engine.move_to(x, y)); !moved) {
      return std::unexpected(moved.error());
    }
    if (*which == tendril::DisplayInput::Button::Left && count == 2) {
      auto twice = failed("DELIVERY_UNCERTAIN: native double-click may already have started: ",
                          engine.double_click());
      if (!twice) return std::unexpected(twice.error());
      return json();
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      if (auto clicked = failed("Click failed: ", engine.click(*which)); !clicked) {
        return std::unexpected(clicked.error());
      }
    }
    return json();
  });
  if (!done) return std::unexpected(done.error());
  return owner;
}

NodeResult<json> gui_scroll_task(ScrollTask task, const CuTargets& approved) {
  return with_gui_checked([&](tendril::DisplayInput& engine) -> NodeResult<json> {
    if (auto named = check_scroll_direction(task.direction); !named) {
      return std::unexpected(named.error());
    }
    const auto direction = direction_named(task.direction);
    std::optional<tendril::Point> at;
    if (task.x && task.y) {
      const double factor = main_display_scale_factor();
      at = tendril::Point{static_cast<double>(pixels_to_points(*task.x, factor)),
                          static_cast<double>(pixels_to_points(*task.y, factor))};
    }
    if (auto target = check_input_target(approved, at ? at : engine.pointer(),
                                         at ? approved.at_point : std::nullopt);
        !target) {
      return std::unexpected(target.error());
    }
    if (task.modifier) {
      if (auto down = failed("Modifier key_down failed: ", engine.key_down(*task.modifier));
          !down) {
        return std::unexpected(down.error());
      }
    }
    auto run = [&]() -> NodeResult<void> {
      if (at) {
        const auto cap = [](double v) {
          return static_cast<std::int32_t>(
              std::min<double>(v, std::numeric_limits<std::int32_t>::max()));
        };
        if (auto moved = failed("Mouse move failed: ", engine.move_to(cap(at->x), cap(at->y)));
            !moved) {
          return moved;
        }
      }
      return failed("Scroll failed: ", engine.scroll(*direction, task.amount));
    };
    auto scrolled = run();
    if (task.modifier) {
      // Released after a failure too; the first failure is the one reported.
      auto up = failed("Modifier key_up failed: ", engine.key_up(*task.modifier));
      if (scrolled && !up) scrolled = std::move(up);
    }
    if (!scrolled) return std::unexpected(scrolled.error());
    return json{{"success", true}, {"direction", task.direction}, {"amount", task.amount}};
  });
}

NodeResult<json> gui_drag_task(std::int32_t start_x, std::int32_t start_y, std::int32_t end_x,
                               std::int32_t end_y, const CuTargets& approved) {
  return with_gui_checked([&](tendril::DisplayInput& engine) -> NodeResult<json> {
    const std::pair<tendril::Point, std::optional<std::int32_t>> ends[] = {
        {point_of(start_x, start_y), approved.at_point}, {point_of(end_x, end_y), approved.at_end}};
    for (const auto& [point, expected] : ends) {
      if (auto target = check_input_target(approved, point, expected); !target) {
        return std::unexpected(target.error());
      }
    }
    if (auto moved = failed("Mouse move failed: ", engine.move_to(start_x, start_y)); !moved) {
      return std::unexpected(moved.error());
    }
    if (auto dragged = failed("Drag failed: ", engine.drag_to(end_x, end_y)); !dragged) {
      return std::unexpected(dragged.error());
    }
    return json{{"success", true},
                {"startX", start_x},
                {"startY", start_y},
                {"endX", end_x},
                {"endY", end_y}};
  });
}

// --- The keyboard waiter --------------------------------------------------------------------

std::pair<KeyboardWaiter::Sender, KeyboardWaiter::Receiver> KeyboardWaiter::make() {
  auto state = std::make_shared<State>();
  return {Sender(state), Receiver(state)};
}

KeyboardWaiter::Sender::~Sender() {
  // Gone without an answer: the receiver learns that instead of waiting on.
  if (state_) state_->slot.close();
}

bool KeyboardWaiter::Sender::receiver_open() const {
  std::lock_guard lock(state_->mu);
  return state_->receiver_open;
}

void KeyboardWaiter::Sender::send(NodeResult<json> outcome) {
  state_->slot.set(std::move(outcome));
}

KeyboardWaiter::Receiver::~Receiver() {
  if (state_) close();
}

void KeyboardWaiter::Receiver::close() {
  std::lock_guard lock(state_->mu);
  state_->receiver_open = false;
}

pelto::async::Task<std::optional<NodeResult<json>>> KeyboardWaiter::Receiver::wait() {
  return state_->slot.take();
}

std::optional<NodeResult<json>> KeyboardWaiter::Receiver::try_take() {
  return state_->slot.try_take();
}

// --- Keyboard closures ----------------------------------------------------------------------

NodeResult<json> press_key_combo(std::string_view combo) {
  if (combo.empty()) return std::unexpected(NodeError::execution_failed("Empty key combo"));
  auto engine = accessibility_engine();
  if (!engine) return std::unexpected(engine.error());
  auto pressed = tendril::press_key_combo(**engine, tendril::KeyComboRequest{std::string(combo)});
  if (!pressed) return std::unexpected(map_delivery_outcome(pressed.error()));
  return std::move(*pressed);
}

void send_key_task(std::string key, KeyboardTarget target, CuTargets approved,
                   KeyboardWaiter::Sender waiter) {
  if (!keyboard_prelude(target, waiter)) return;
  if (auto named = check_key_name(key); !named) {
    waiter.send(std::unexpected(named.error()));
    return;
  }
  press_on_main(key, approved, waiter);
}

void send_hotkey_task(std::vector<std::string> keys, KeyboardTarget target, CuTargets approved,
                      KeyboardWaiter::Sender waiter) {
  if (!keyboard_prelude(target, waiter)) return;
  if (auto named = check_hotkey_names(keys); !named) {
    waiter.send(std::unexpected(named.error()));
    return;
  }
  press_on_main(fmt::format("{}", fmt::join(keys, "+")), approved, waiter);
}

void activate_app_task(KeyboardTarget target, KeyboardWaiter::Sender waiter) {
  if (!keyboard_prelude(target, waiter)) return;
  waiter.send(json());
}

// --- Semantic actions -----------------------------------------------------------------------

NodeResult<json> semantic_action_task(std::string ref, std::optional<std::int32_t> pid,
                                      SemanticAction action, std::chrono::nanoseconds start) {
  return semantic_action_task(
      std::move(ref), pid, std::move(action), start,
      [](std::string_view r, const SemanticAction& a) { return ax_semantic_action(r, a); });
}

NodeResult<json> semantic_action_task(std::string ref, std::optional<std::int32_t> pid,
                                      SemanticAction action, std::chrono::nanoseconds start,
                                      const SemanticAttempt& attempt) {
  if (!accessibility_available()) {
    return std::unexpected(
        NodeError::execution_failed("accessibility semantic action unavailable"));
  }
  const auto prepare_from = pelto::clock::now();
  (void)prepare_semantic_target(ref, pid);
  const auto prepare_ms = elapsed_ms_since(prepare_from);
  const auto interact_from = pelto::clock::now();
  auto result = attempt(ref, action);
  if (!result && classify_semantic_error(result.error()) == 0 &&
      pelto::clock::now() - start <= kSemanticRetryWindow) {
    (void)attempt(ref, SemanticAction{SemanticAction::Kind::Focus, {}});
    auto again = attempt(ref, action);
    if (again || classify_semantic_error(again.error()) == 2) result = std::move(again);
  }
  logger()->info("[cu-timing] semantic inner: prepare_for_interaction={}ms interact={}ms",
                 prepare_ms, elapsed_ms_since(interact_from));
  return result;
}

}  // namespace pelto::node_runtime::computer_use
