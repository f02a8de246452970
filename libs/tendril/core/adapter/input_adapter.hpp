#pragma once
// The input operations of the platform adapter (operations 34 to 41): synthetic pointer input and
// drags, raw key transitions and the clipboard, each answering with its operation report.
#include <nlohmann/json.hpp>
#include <optional>

#include "tendril/core/adapter/input_records.hpp"
#include "tendril/core/model/operation_report.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril {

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
};

}  // namespace tendril
