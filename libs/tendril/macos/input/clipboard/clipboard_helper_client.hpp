#pragma once
// The adapter's clipboard: every clear, read and write is one request to the packaged helper,
// started afresh with a cleared environment and a new token, fed its payload and read back
// under the deadline by two short-lived threads, and checked before its answer is believed.
// The helper never outlives a failed request: it is reaped after it exits, or killed with its
// whole process group. The calling thread blocks for up to the whole deadline.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tendril/core/adapter/input_records.hpp"
#include "tendril/core/model/operation_report.hpp"
#include "tendril/core/wait/deadline.hpp"
#include "tendril/macos/input/clipboard/clipboard_helper_protocol.hpp"

namespace tendril::macos {

// Runs between the helper's start and the second vetting of its file (tests swap the file
// there).
using AfterHelperStart = std::function<void()>;

AdapterResult<HelperReply> run_clipboard_helper(std::string_view operation,
                                                const std::vector<std::string>& args,
                                                std::string_view payload, const Deadline& deadline,
                                                const AfterHelperStart& after_start = {});

AdapterResult<OperationReport> clear_clipboard(const Deadline& deadline);
AdapterResult<std::optional<ClipboardContent>> read_clipboard(ClipboardReadKind kind,
                                                              const Deadline& deadline);
AdapterResult<OperationReport> write_clipboard(const ClipboardContent& content,
                                               const Deadline& deadline);

// An image's scale as its argument: the shortest decimal that reads back the same, with no
// exponent (1.0 is "1", 2.5 is "2.5").
std::string helper_scale_text(double scale);

}  // namespace tendril::macos
