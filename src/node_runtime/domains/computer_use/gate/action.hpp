#pragma once
// One acting request (cu_act, cu_launch_app) as it will act, read from its params once: the
// gate judges it, the user is shown it and the input tasks carry it out, all from this record
// and never from the params again, so what the user approves is what acts. A value the params
// give two ways (two names, or two members that disagree) is refused rather than read one way
// here and another way there. Reading takes every value as it stands; the check of what the
// act then needs (a point, a text, keys) comes before anyone is asked, so a request that could
// not run is never shown.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node_runtime/domains/computer_use/apps/launcher.hpp"
#include "node_runtime/domains/computer_use/gate/policy.hpp"
#include "node_runtime/domains/computer_use/input/targets.hpp"
#include "node_runtime/domains/computer_use/observe/target.hpp"
#include "node_runtime/invoke/method_params.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::computer_use {

// The most of a typed or written text, in UTF-8 bytes.
inline constexpr std::size_t kMaxTypedTextBytes = 1 << 20;
// How much of a typed text the description shows, in UTF-8 bytes.
inline constexpr std::size_t kTypedTextShownBytes = 50;

// A point on the main display in its physical pixels, as the observation's screenshot has it.
struct ScreenPoint {
  double x = 0, y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// The params' `_sessionScope` trimmed; "default" when it is absent, no text or blank.
std::string cu_session_id(const MethodParams& params);

// What the step event names of an acting request: its session, and the texts of its
// `stableElementId` and `elementPath`, which the event carries when the answer has none.
struct StepNotes {
  std::string session_id = "default";
  std::optional<std::string> stable_element_id, element_path;
};
StepNotes read_step_notes(const MethodParams& params);

// The screenshot an act is followed by: taken unless `captureAfterAct` is false, at the request's
// quality, its secure fields blanked after a read of the target's tree (the application the
// request names and its window hints, read at the default depth and size).
struct AfterAct {
  bool capture = true;
  std::uint8_t quality = 75;
  TargetRead target;
};
AfterAct read_after_act(const MethodParams& params);

struct CuAction {
  std::string command;  // the command's action name: "act" or "launch_app"
  std::string act;      // what is done: the params' `act`, or "launch_app"

  // The application the request names: `pid` (or `appPid`, or `target`.`pid`), `bundleId` (or
  // `target`.`bundleId`), `app` and `executablePath`.
  std::optional<std::int32_t> pid;
  std::optional<std::string> bundle_id;
  std::optional<std::string> app;
  std::optional<std::string> executable_path;

  // The element acted on through accessibility: `elementPath`, `element`.`path` or the path of
  // `elementId`.
  std::optional<std::string> element_path;
  // Where synthetic input goes: `coordinates`.`screen` (or `x`/`y`), and a drag's end.
  std::optional<ScreenPoint> point;
  std::optional<ScreenPoint> end;

  std::optional<std::string> text;               // type, set_value
  std::optional<std::string> key;                // key: the name as given (`text` or `key`)
  std::optional<std::vector<std::string>> keys;  // hotkey: the names as given
  std::string direction = "down";                // scroll
  std::uint64_t amount = 3;                      // scroll
  std::optional<std::string> modifier;           // scroll: held while scrolling

  // A launch (cu_launch_app, or cu_act's launch_app): the request, and what open is given.
  std::optional<LaunchRequest> launch;
  std::optional<std::string> launch_identifier;

  RequestPolicy policy;  // what the request's `_cuPolicy` asks of the gate
  AfterAct after;        // the screenshot after a synthetic step
  StepNotes notes;       // what the step event names of the request
};

// coordinates.screen.{x_key, y_key}, both finite numbers not below 0.
std::optional<ScreenPoint> observation_point(const MethodParams& params, std::string_view x_key,
                                             std::string_view y_key);
NodeResult<ScreenPoint> require_scroll_point(std::optional<ScreenPoint> point);
NodeResult<ScreenPoint> require_drag_start(std::optional<ScreenPoint> point);
NodeResult<ScreenPoint> require_drag_end(std::optional<ScreenPoint> point);

// The record of `cu_<command>`'s params. ValidationFailed for a value given two ways, a member
// given twice, a missing `act`, an unreadable launch request or a non-text hotkey key.
NodeResult<CuAction> read_cu_action(std::string_view command, const MethodParams& params);

// What stops the record before anyone is asked: what its act needs and lacks (as the synthetic
// form needs it, unless the element can be acted on through accessibility first), a text past
// kMaxTypedTextBytes, and for a launch the allowed-applications lists and its own checks.
NodeResult<void> validate_cu_action(const CuAction& action);

// The requests of the two gated commands: the record of `cu_act` and of `cu_launch_app`, read and
// checked.
NodeResult<CuAction> read_act_request(const MethodParams& params);
NodeResult<CuAction> read_launch_app_request(const MethodParams& params);

// Why the synthetic form of the act cannot run, if it cannot. After a failed accessibility
// action (`after_semantic`) a text is not typed into whatever has the focus.
NodeResult<void> synthetic_refusal(const CuAction& action, bool after_semantic);

// Whether the act can be done on an element through accessibility (press, focus, set value).
bool has_semantic_form(const CuAction& action);

// The sentence the user is shown, which the step event and the audit line record too.
std::string describe_cu_action(const CuAction& action, const PointOwners& owners = {});

// At most `max_bytes` of the UTF-8 text, never ending inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);
// The characters (Unicode scalar values) of the UTF-8 text.
std::size_t utf8_chars(std::string_view text);

struct CutText {
  std::string_view shown;
  std::optional<std::size_t> left_out;  // characters, when the description cut the text
};
// A typed text as a description shows it: what is shown, and the characters a cut left out.
CutText cut_text_parts(std::string_view described);

}  // namespace pelto::node_runtime::computer_use
