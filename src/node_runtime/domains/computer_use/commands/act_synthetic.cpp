#include "node_runtime/domains/computer_use/commands/act_synthetic.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "common/async/race.hpp"
#include "common/clock/clock.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/apps/launcher.hpp"
#include "node_runtime/domains/computer_use/apps/waits.hpp"
#include "node_runtime/domains/computer_use/blocking_task.hpp"
#include "node_runtime/domains/computer_use/commands/act_steps.hpp"
#include "node_runtime/domains/computer_use/input/keys.hpp"

namespace pelto::node_runtime::computer_use {

namespace async = pelto::async;
using nlohmann::json;

namespace {

auto synthetic_logger() { return pelto::log::get("computer_use/act"); }

bool activates(std::string_view act) {
  for (std::string_view a :
       {"click", "double_click", "right_click", "type", "set_value", "scroll", "drag"}) {
    if (a == act) return true;
  }
  return false;
}

bool click_family(std::string_view act) {
  for (std::string_view a : {"click", "select", "toggle", "right_click", "double_click"}) {
    if (a == act) return true;
  }
  return false;
}

// The input check: the permission and this blocking thread's engine, off the main thread.
async::Task<NodeResult<void>> input_check() {
  auto checking = run_cu_task([] {
    return with_gui_checked([](tendril::DisplayInput&) -> NodeResult<json> { return json(); });
  });
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(checked.error());
  co_return NodeResult<void>{};
}

std::int32_t to_point(double pixels) {
  return static_cast<std::int32_t>(
      std::min<std::uint32_t>(pixels_to_points(pixels, main_display_scale_factor()), INT32_MAX));
}
}  // namespace

async::Task<NodeResult<json>> keyboard_on_main(std::shared_ptr<CuDomain> domain,
                                               std::function<void(KeyboardWaiter::Sender)> work,
                                               std::chrono::milliseconds limit) {
  auto [sender, receiver] = KeyboardWaiter::make();
  if (!domain->app) {
    co_return std::unexpected(
        NodeError::execution_failed("Could not schedule keyboard input: no main thread"));
  }
  auto held = std::make_shared<KeyboardWaiter::Sender>(std::move(sender));
  auto posted = domain->app->run_on_main(
      [held, work = std::move(work)]() mutable { work(std::move(*held)); });
  if (!posted) {
    co_return std::unexpected(NodeError::execution_failed(
        fmt::format("Could not schedule keyboard input: {}", posted.error())));
  }
  auto answer = receiver.wait();
  auto late = domain->clock->sleep_for(limit);
  auto raced = async::race(std::move(answer), std::move(late));
  auto first = co_await std::move(raced);
  if (first.index() == 1) {
    // Given up: the closure sees the receiver closed and sends no key after its activation.
    receiver.close();
    co_return std::unexpected(NodeError::execution_failed(fmt::format(
        "DELIVERY_UNCERTAIN: keyboard input did not finish within {}s; observe before another "
        "action",
        std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
  }
  auto outcome = std::move(std::get<0>(first));
  if (!outcome) {
    co_return std::unexpected(NodeError::execution_failed(
        "DELIVERY_UNCERTAIN: keyboard result unavailable; observe before another action"));
  }
  if (!*outcome) co_return std::move(*outcome);
  auto settle = domain->clock->sleep_for(kKeyboardSettle);
  co_await std::move(settle);
  co_return std::move(*outcome);
}

namespace {

// The target application brought to the front before synthetic input that lands in a window.
async::Task<NodeResult<void>> bring_to_front(std::shared_ptr<CuDomain> domain,
                                             const CuAction& action) {
  if (!activates(action.act)) co_return NodeResult<void>{};
  if (!action.pid && !action.bundle_id) {
    synthetic_logger()->info(
        "[cu-timing] act='{}' synthetic path but NO target pid/bundle to activate (foreground "
        "app may be wrong)",
        action.act);
    co_return NodeResult<void>{};
  }
  const auto began = pelto::clock::now();
  auto checking = input_check();
  if (auto checked = co_await std::move(checking); !checked) {
    co_return std::unexpected(checked.error());
  }
  const KeyboardTarget app_target{action.pid, action.bundle_id};
  auto activating = keyboard_on_main(domain, [app_target](KeyboardWaiter::Sender s) {
    activate_app_task(app_target, std::move(s));
  });
  if (auto activated = co_await std::move(activating); !activated) {
    co_return std::unexpected(activated.error());
  }
  auto settle = domain->clock->sleep_for(kActivationSettle);
  co_await std::move(settle);
  synthetic_logger()->info(
      "[cu-timing] act='{}' activate_app(pid={}, bundle={}) + 120ms settle = {}ms", action.act,
      action.pid ? std::to_string(*action.pid) : "none", action.bundle_id.value_or("none"),
      elapsed_ms_since(began));
  co_return NodeResult<void>{};
}

using Domain = std::shared_ptr<CuDomain>;

async::Task<NodeResult<json>> click_step(Domain domain, const CuAction& action,
                                         const CuTargets& approved) {
  const std::string button = action.act == "right_click" ? "right" : "left";
  const std::uint64_t count = action.act == "double_click" ? 2 : 1;
  auto clicking =
      synthetic_click(std::move(domain), *action.point, button, count, action.after, approved);
  co_return co_await std::move(clicking);
}

async::Task<NodeResult<json>> type_step(Domain domain, const CuAction& action,
                                        const CuTargets& approved) {
  const std::string& text = *action.text;
  // Typing after a click goes only to the application the click reached.
  std::optional<std::int32_t> clicked_into;
  if (action.point) {
    auto clicking = click_at(*action.point, "left", 1, approved);
    auto clicked = co_await std::move(clicking);
    if (!clicked) co_return std::unexpected(clicked.error());
    clicked_into = clicked->owner;
  }
  synthetic_logger()->debug("[cu] type: len={}", text.size());
  const auto began = pelto::clock::now();
  auto typing = run_cu_task(
      [text, approved, clicked_into] { return gui_type_task(text, approved, clicked_into); });
  auto typed = co_await std::move(typing);
  if (!typed) co_return std::unexpected(typed.error());
  synthetic_logger()->info("[cu-timing] type input took {}ms (clipboard_path=true)",
                           elapsed_ms_since(began));
  auto capturing = capture_after_act(std::move(domain), json{{"success", true}}, action.after);
  co_return co_await std::move(capturing);
}

async::Task<NodeResult<json>> key_step(Domain domain, const CuAction& action,
                                       const CuTargets& approved) {
  const bool hotkey = action.act == "hotkey";
  std::vector<std::string> keys;
  if (hotkey) {
    for (const auto& k : *action.keys) keys.push_back(key_name_table(k));
  } else {
    keys.push_back(key_name_table(*action.key));
  }
  const auto began = pelto::clock::now();
  auto checking = input_check();
  if (auto checked = co_await std::move(checking); !checked) {
    co_return std::unexpected(checked.error());
  }
  const KeyboardTarget app_target{action.pid, action.bundle_id};
  auto pressing =
      keyboard_on_main(domain, [hotkey, keys, app_target, approved](KeyboardWaiter::Sender s) {
        if (hotkey) {
          send_hotkey_task(keys, app_target, approved, std::move(s));
        } else {
          send_key_task(keys[0], app_target, approved, std::move(s));
        }
      });
  auto pressed = co_await std::move(pressing);
  if (!pressed) co_return std::unexpected(pressed.error());
  synthetic_logger()->info("[cu-timing] {} input took {}ms", action.act, elapsed_ms_since(began));
  json response = {{"success", true}};
  if (pressed->is_object()) response["result"] = *pressed;
  // Like every synthetic step, the key is followed by the screen it left.
  auto capturing = capture_after_act(std::move(domain), std::move(response), action.after);
  co_return co_await std::move(capturing);
}

async::Task<NodeResult<json>> scroll_step(Domain domain, const CuAction& action,
                                          const CuTargets& approved) {
  ScrollTask task;
  task.x = action.point->x;
  task.y = action.point->y;
  task.direction = action.direction;
  task.amount = static_cast<std::uint32_t>(action.amount);
  if (action.modifier) {
    auto name = parse_modifier_keys(*action.modifier);
    if (!name) co_return std::unexpected(name.error());
    task.modifier = *name;
  }
  const auto began = pelto::clock::now();
  auto scrolling = run_cu_task([task, approved] { return gui_scroll_task(task, approved); });
  auto scrolled = co_await std::move(scrolling);
  if (!scrolled) co_return std::unexpected(scrolled.error());
  synthetic_logger()->info("[cu-timing] scroll input took {}ms", elapsed_ms_since(began));
  auto capturing = capture_after_act(std::move(domain), json{{"success", true}}, action.after);
  co_return co_await std::move(capturing);
}

async::Task<NodeResult<json>> drag_step(Domain domain, const CuAction& action,
                                        const CuTargets& approved) {
  const ScreenPoint from = *action.point, to = *action.end;
  const auto began = pelto::clock::now();
  auto dragging = run_cu_task([sx = to_point(from.x), sy = to_point(from.y), ex = to_point(to.x),
                               ey = to_point(to.y),
                               approved] { return gui_drag_task(sx, sy, ex, ey, approved); });
  auto dragged = co_await std::move(dragging);
  if (!dragged) co_return std::unexpected(dragged.error());
  synthetic_logger()->info("[cu-timing] drag input took {}ms", elapsed_ms_since(began));
  auto capturing = capture_after_act(std::move(domain), json{{"success", true}}, action.after);
  co_return co_await std::move(capturing);
}

async::Task<NodeResult<json>> launch_step(Domain, const CuAction& action, const CuTargets&) {
  auto launching = launch_app_task(*action.launch);
  co_return co_await std::move(launching);
}

// How an act is carried out without accessibility, and what its answer says of the path it took.
struct SyntheticStep {
  async::Task<NodeResult<json>> (*perform)(Domain, const CuAction&, const CuTargets&);
  std::string_view path;
  bool names_semantic_error;  // the answer carries why accessibility fell short
};

std::optional<SyntheticStep> synthetic_step(std::string_view act) {
  if (click_family(act)) return SyntheticStep{click_step, "coordinate-fallback", true};
  if (act == "type" || act == "set_value") {
    return SyntheticStep{type_step, "coordinate-fallback", true};
  }
  if (act == "key" || act == "hotkey") return SyntheticStep{key_step, "semantic", false};
  if (act == "scroll") return SyntheticStep{scroll_step, "coordinate-fallback", false};
  if (act == "drag") return SyntheticStep{drag_step, "coordinate-fallback", false};
  if (act == "launch_app") return SyntheticStep{launch_step, "semantic", false};
  return std::nullopt;
}

}  // namespace

async::Task<NodeResult<json>> act_synthetically(std::shared_ptr<CuDomain> domain,
                                                const CuAction& action, const CuTargets& approved,
                                                std::optional<std::string> semantic_error,
                                                std::chrono::nanoseconds start) {
  auto fronting = bring_to_front(domain, action);
  if (auto fronted = co_await std::move(fronting); !fronted) {
    co_return std::unexpected(fronted.error());
  }
  synthetic_logger()->info("[cu-timing] act='{}' pre-synthetic elapsed={}ms", action.act,
                           elapsed_ms_since(start));

  const auto step = synthetic_step(action.act);
  if (!step) {
    co_return std::unexpected(
        NodeError::validation_failed(fmt::format("unsupported act '{}'", action.act)));
  }
  auto running = step->perform(domain, action, approved);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(ran.error());
  json response = std::move(*ran);
  if (response.is_object()) {
    response["path"] = step->path;
    if (step->names_semantic_error) {
      response["semanticError"] = semantic_error ? json(*semantic_error) : json();
    }
  }
  co_return response;
}

}  // namespace pelto::node_runtime::computer_use
