#pragma once
// The input operations of the platform adapter (operations 34 to 41): synthetic pointer input and
// drags, raw key transitions and the clipboard, each answering with its operation report; and
// what a program that types and points for its user reaches beside them: the main display's
// synthetic input, the state of the user's own input, and the general pasteboard item by item.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tendril/core/adapter/input_records.hpp"
#include "tendril/core/model/operation_report.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril {

// The main display's synthetic input as one task drives it. It is made only when the display can
// be captured, and knows the display's size in points, its pixels per point and the keys it can
// press (named keys and single characters). Each operation makes its own event source, so each
// fails on its own when the system refuses one, with what it failed on; its pauses sleep on the
// common clock.
class DisplayInput {
 public:
  enum class Button : std::uint8_t { Left, Right };
  enum class Direction : std::uint8_t { Up, Down, Left, Right };

  virtual ~DisplayInput() = default;
  virtual std::size_t width_points() const = 0;
  virtual std::size_t height_points() const = 0;
  virtual double pixels_per_point() const = 0;
  // The key a name or a single character presses, and its virtual key code.
  virtual std::optional<std::string> key_for(std::string_view name) const = 0;
  virtual std::optional<std::uint16_t> key_code(std::string_view name) const = 0;
  // Where the pointer is now.
  virtual Point pointer() const = 0;

  // Refused past the display's width or height (the edges themselves are on it).
  virtual AdapterResult<void> move_to(std::int32_t x, std::int32_t y) = 0;
  // A press and release where the pointer is.
  virtual AdapterResult<void> click(Button button) = 0;
  // A left click, 50 ms, a press and release 10 ms apart counted as the second click, 50 ms.
  virtual AdapterResult<void> double_click() = 0;
  // `units` lines in the direction where the pointer is.
  virtual AdapterResult<void> scroll(Direction direction, std::uint32_t units) = 0;
  virtual AdapterResult<void> key_down(std::string_view name) = 0;
  virtual AdapterResult<void> key_up(std::string_view name) = 0;
  // Presses the left button where the pointer is, waits 100 ms, moves in 20-point steps over
  // about a second, ends with a drag event at the end point and releases there.
  virtual AdapterResult<void> drag_to(std::int32_t x, std::int32_t y) = 0;
};

// The general pasteboard as a paste saves, fills and puts it back: the count of its changes,
// each item's types and their data, and whole items written after it is prepared or cleared.
class GeneralPasteboard {
 public:
  virtual ~GeneralPasteboard() = default;
  virtual std::int64_t change_count() = 0;
  // Each item's types, in order.
  virtual std::vector<std::vector<std::string>> item_types() = 0;
  // Nothing when the item holds no data of the type any more.
  virtual std::optional<std::string> item_data(std::size_t item, std::string_view type) = 0;
  // Claims the pasteboard for new contents, kept on this computer alone when asked.
  virtual void prepare_for_new_contents(bool current_host_only) = 0;
  // False when the system refuses the items.
  virtual bool write_items(std::vector<PasteboardItem> items) = 0;
  virtual void clear() = 0;
};

class InputAdapter {
 public:
  virtual ~InputAdapter() = default;
  virtual void optional_input_query(const nlohmann::json&) const {}
  virtual bool accepts_physical_input_at() const { return true; }
  // One move, click or wheel scroll with its report; a move verifies the position.
  virtual AdapterResult<OperationReport> perform_pointer_input(const MouseInput& input,
                                                               Deadline d) const = 0;
  // A key held across calls could outlive its caller, so an adapter may refuse it.
  virtual AdapterResult<void> post_raw_key_transition(const KeyTransition& transition) const = 0;
  // The button is released whatever ends the drag.
  virtual AdapterResult<OperationReport> drag_pointer(const PointerDrag& drag,
                                                      Deadline d) const = 0;
  virtual AdapterResult<OperationReport> clear_clipboard(Deadline d) const = 0;
  // Nothing when the clipboard holds nothing of the kind.
  virtual AdapterResult<std::optional<ClipboardContent>> read_clipboard(ClipboardReadKind kind,
                                                                        Deadline d) const = 0;
  virtual AdapterResult<OperationReport> write_clipboard(const ClipboardContent& content,
                                                         Deadline d) const = 0;

  // The main display's input for one task; blocking, since it captures the display once to
  // learn its size. Never supported by the core's default.
  virtual AdapterResult<std::unique_ptr<DisplayInput>> open_display_input() const;
  virtual AdapterResult<UserInputState> user_input_state() const;
  virtual AdapterResult<std::shared_ptr<GeneralPasteboard>> general_pasteboard() const;
};

}  // namespace tendril
