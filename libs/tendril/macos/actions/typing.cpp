#include "tendril/macos/actions/typing.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "tendril/macos/actions/ax_mutation.hpp"
#include "tendril/macos/actions/physical_keyboard.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/typed_reads.hpp"
#include "tendril/macos/input/input_delivery.hpp"
#include "tendril/macos/input/keyboard.hpp"

namespace tendril::macos {

using dt::AxRef;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 4> kTypableRoles{"AXTextField", "AXSecureTextField",
                                                        "AXTextArea", "AXComboBox"};

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

// The units the character starting at `i` takes: two for a whole surrogate pair.
std::size_t character_units(std::u16string_view text, std::size_t i) {
  return is_high_surrogate(text[i]) && i + 1 < text.size() ? 2 : 1;
}

AdapterError with_chunk_counts(AdapterError e, std::uint64_t delivered, std::uint64_t total) {
  return add_details(std::move(e), json{{"delivered_chunks", delivered}, {"total_chunks", total}});
}

AdapterResult<void> check_typable_role(dt::Accessibility& ax, const AxRef& e, const Deadline& d) {
  auto armed = set_ax_messaging_deadline(ax, e, d, CallPolicy::Read);
  if (!armed) return std::unexpected(not_delivered(std::move(armed.error())));
  auto role = read_ax_string_attribute(ax, e, "AXRole", d);
  if (auto ok = check_deadline(d); !ok)
    return std::unexpected(not_delivered(std::move(ok.error())));
  if (!role) {
    return std::unexpected(not_delivered(
        with_details(adapter_error(ErrorCode::ActionFailed, "Could not read keyboard target role"),
                     json{{"ax_error", role.error()}})));
  }
  for (std::string_view accepted : kTypableRoles) {
    if (*role && **role == accepted) return {};
  }
  return std::unexpected(
      not_delivered(adapter_error(ErrorCode::ActionNotSupported,
                                  "Type requires a text field, secure text field, or combo box")));
}

AdapterResult<OperationStep> type_headless(const Platform& p, const AxRef& e, std::string_view text,
                                           const Deadline& d) {
  if (auto armed = set_ax_messaging_deadline(p.desktop, e, d, CallPolicy::Write); !armed)
    return std::unexpected(not_delivered(std::move(armed.error())));
  if (auto written = set_ax_string_value(p.desktop, e, "AXSelectedText", text, d); !written)
    return std::unexpected(std::move(written.error()));
  if (deadline_is_expired(d)) {
    return std::unexpected(delivered_unverified(
        add_details(deadline_exceeded_error(d), json{{"operation", "AXSelectedText"}})));
  }
  return OperationStep{"AXSelectedText", StepOutcome::Succeeded, StepMechanism::SemanticApi, false};
}

AdapterResult<void> post_chunk(const Platform& p, const std::u16string& chunk, pid_t pid,
                               const Deadline& d, std::uint64_t& delivered, std::uint64_t total) {
  dt::InputDevice& input = p.desktop;
  const dt::EventSource source = input.create_event_source(dt::EventSourceState::HidSystem);
  if (source.is_null())
    return std::unexpected(
        adapter_error(ErrorCode::Internal, "Failed to create keyboard CGEventSource"));
  auto down = input.create_keyboard_event(source, 0, true);
  auto up = input.create_keyboard_event(source, 0, false);
  if (!down || !up)
    return std::unexpected(
        adapter_error(ErrorCode::Internal, "CGEvent::new_keyboard_event failed"));
  down->text = up->text = chunk;
  return post_key_down_up(input, std::move(*down), std::move(*up), true, pid, d, delivered, total);
}

AdapterResult<OperationStep> type_headed(const Platform& p, const AxRef& e, std::string_view text,
                                         const Deadline& d) {
  const std::u16string units = dt::to_utf16(text);
  // The length first: an oversized text is refused before the element is touched.
  auto total = check_text_length(units);
  if (!total) return std::unexpected(not_delivered(std::move(total.error())));
  if (auto ok = check_text_budget(*total, d); !ok) return std::unexpected(std::move(ok.error()));
  std::uint64_t focused = 0;
  auto target = prepare_keyboard_target(p, e, true, true, d, focused);
  if (!target) return std::unexpected(mark_by_count(std::move(target.error()), focused));
  if (auto ok = check_text_budget(*total, d); !ok) return std::unexpected(std::move(ok.error()));
  std::uint64_t delivered = 0;
  for (const std::u16string& chunk : text_chunks(units)) {
    auto sent = [&]() -> AdapterResult<void> {
      if (auto ok = keyboard_deadline_error(d, *total, delivered); !ok) return ok;
      if (auto ok = verify_keyboard_target_focus(p, e, *target, d); !ok)
        return std::unexpected(with_chunk_counts(std::move(ok.error()), delivered, *total));
      return post_chunk(p, chunk, target->pid, d, delivered, *total);
    }();
    if (!sent) return std::unexpected(mark_by_count(std::move(sent.error()), delivered));
  }
  return OperationStep{"PIDTargetedUnicodeText", StepOutcome::Succeeded,
                       StepMechanism::PhysicalSynthetic, false};
}

}  // namespace

std::vector<std::u16string> text_chunks(std::u16string_view text) {
  std::vector<std::u16string> chunks;
  std::u16string current;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = character_units(text, i);
    if (current.size() + n > kTypedChunkUnits) chunks.push_back(std::exchange(current, {}));
    current.append(text.substr(i, n));
    i += n;
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

AdapterResult<std::uint64_t> check_text_length(std::u16string_view text) {
  if (text.size() > kMaxTypedUnits) {
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs,
                                         "Text input must not exceed 1000000 UTF-16 code units"));
  }
  std::uint64_t chunks = 0;
  std::size_t in_chunk = kTypedChunkUnits;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = character_units(text, i);
    if (in_chunk + n > kTypedChunkUnits) {
      ++chunks;
      in_chunk = 0;
    }
    in_chunk += n;
    i += n;
  }
  if (chunks > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs, "Text payload is too large"));
  return chunks;
}

AdapterResult<void> check_text_budget(std::uint64_t chunks, const Deadline& deadline) {
  const std::uint64_t required_ms = chunks * kTypedChunkBudgetMs;
  const std::uint64_t remaining_ms = deadline_remaining_ms(deadline);
  if (to_ns(deadline_remaining(deadline)) >= required_ms * 1'000'000ull) return {};
  return std::unexpected(not_delivered(with_details(
      with_suggestion(
          adapter_error(ErrorCode::Timeout,
                        "Text cannot be delivered safely within the remaining deadline"),
          "The target application may be busy or unresponsive"),
      json{{"delivered_chunks", 0},
           {"total_chunks", chunks},
           {"required_ms", required_ms},
           {"remaining_ms", remaining_ms}})));
}

AdapterResult<OperationStep> type_text_into_element(const Platform& p, const AxRef& e,
                                                    std::string_view text, bool headed,
                                                    bool allow_cursor_move,
                                                    const Deadline& deadline) {
  if (auto ok = check_typable_role(p.desktop, e, deadline); !ok)
    return std::unexpected(std::move(ok.error()));
  if (!headed || !allow_cursor_move) return type_headless(p, e, text, deadline);
  return type_headed(p, e, text, deadline);
}

}  // namespace tendril::macos
