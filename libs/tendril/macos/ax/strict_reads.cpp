#include "tendril/macos/ax/strict_reads.hpp"

#include <fmt/format.h>

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using dt::AxValue;
using nlohmann::json;

namespace {

AdapterError strict_deadline_error() {
  return with_details(with_suggestion(adapter_error(ErrorCode::Timeout,
                                                    "Strict element resolution deadline exhausted"),
                                      "The target application may be busy or unresponsive"),
                      json{{"complete", false}, {"kind", "resolution_deadline_exhausted"}});
}

// The common steps: the copy armed from the locator deadline, refused once the answer comes
// at or after it, classified; a present value is handed on (its type is the caller's test).
StrictRead<AxValue> strict_copy(dt::Accessibility& ax, const AxRef& e, std::string_view attribute,
                                Instant until) {
  AxCopy copy = copy_ax_attribute_until(ax, e, attribute, until);
  if (exhausted(until)) return std::unexpected(strict_deadline_error());
  auto present = classify_strict_ax_result(copy.code, attribute);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return std::optional<AxValue>{};
  if (copy.value.is_null()) {
    return std::unexpected(
        strict_read_error(attribute, "kAXErrorSuccess returned a null value", copy.code));
  }
  return std::optional<AxValue>(std::move(copy.value));
}

AdapterError wrong_type(std::string_view attribute) {
  return strict_read_error(attribute, "unexpected accessibility value type", dt::kAXErrorSuccess);
}

// A value of one type read strictly, else the wrong-type failure.
template <class T>
StrictRead<T> strict_typed(dt::Accessibility& ax, const AxRef& e, std::string_view attribute,
                           Instant until) {
  auto value = strict_copy(ax, e, attribute, until);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<T>{};
  T* held = std::get_if<T>(&(*value)->v);
  if (!held) return std::unexpected(wrong_type(attribute));
  return std::optional<T>(std::move(*held));
}

}  // namespace

AdapterError strict_read_error(std::string_view attribute, std::string_view reason, AxError code) {
  return with_details(
      with_suggestion(
          adapter_error(
              ErrorCode::AppUnresponsive,
              fmt::format("Strict element resolution could not read {}: {}", attribute, reason)),
          "Retry after the target application finishes updating its accessibility tree"),
      json{{"attribute", attribute},
           {"ax_error", code},
           {"complete", false},
           {"kind", "resolution_ax_read"},
           {"reason", reason},
           {"retryable", true}});
}

AdapterResult<bool> classify_strict_ax_result(AxError code, std::string_view attribute) {
  switch (code) {
    case dt::kAXErrorSuccess:
      return true;
    case dt::kAXErrorNoValue:
    case dt::kAXErrorAttributeUnsupported:
      return false;
    case dt::kAXErrorAPIDisabled:
      return std::unexpected(with_details(
          with_suggestion(
              adapter_error(ErrorCode::PermDenied,
                            "Accessibility API is disabled during strict element resolution"),
              "Grant Accessibility permission, then retry"),
          json{{"attribute", attribute},
               {"ax_error", code},
               {"complete", false},
               {"kind", "resolution_ax_read"},
               {"retryable", false}}));
    case dt::kAXErrorCannotComplete:
      return std::unexpected(strict_read_error(attribute, "kAXErrorCannotComplete", code));
    case dt::kAXErrorInvalidUIElement:
      return std::unexpected(strict_read_error(attribute, "kAXErrorInvalidUIElement", code));
    default:
      return std::unexpected(strict_read_error(attribute, "unclassified AXError", code));
  }
}

StrictRead<AxRef> read_element_attribute_strict(dt::Accessibility& ax, const AxRef& e,
                                                std::string_view attribute, Instant until) {
  return strict_typed<AxRef>(ax, e, attribute, until);
}

StrictRead<Rect> read_element_frame_strict(dt::Accessibility& ax, const AxRef& e, Instant until) {
  auto position = strict_typed<dt::AxPoint>(ax, e, "AXPosition", until);
  if (!position) return std::unexpected(std::move(position.error()));
  // The size is read even without a position, so that its failure is not hidden.
  auto size = strict_typed<dt::AxSize>(ax, e, "AXSize", until);
  if (!size) return std::unexpected(std::move(size.error()));
  if (!*position || !*size) return std::optional<Rect>{};
  const Rect frame{(*position)->x, (*position)->y, (*size)->width, (*size)->height};
  if (!is_valid_rect(frame)) return std::optional<Rect>{};
  return std::optional<Rect>(frame);
}

StrictRead<std::string> read_title_strict(dt::Accessibility& ax, const AxRef& e, Instant until,
                                          NodeReadBudget& budget) {
  auto string = strict_typed<std::u16string>(ax, e, "AXTitle", until);
  if (!string) return std::unexpected(std::move(string.error()));
  if (!*string) return std::optional<std::string>{};
  auto text = read_bounded_cf_string(**string, budget);
  if (!text) return std::unexpected(wrong_type("AXTitle"));
  if (!text->complete)
    return std::unexpected(
        strict_read_error("AXTitle", "text budget exhausted", AX_READ_WRONG_TYPE));
  return std::optional<std::string>(std::move(text->text));
}

StrictRead<AxRef> read_focused_ui_element(dt::Accessibility& ax, pid_t pid, Instant until) {
  return read_element_attribute_strict(ax, ax.create_application(pid), "AXFocusedUIElement", until);
}

bool is_clipping_role(std::string_view role) {
  return role == "AXSheet" || role == "AXWindow" || role == "AXWebArea" || role == "AXPopover" ||
         role == "AXScrollArea";
}

}  // namespace tendril::macos
