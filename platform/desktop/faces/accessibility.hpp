#pragma once
// The accessibility face of the simulated desktop: element references with retain and
// release accounting, typed attribute values, and the calls the automation adapter makes
// against other applications (copy an attribute or several at once, count and copy ranges of
// an array attribute, ask whether an attribute is settable, set one, list and perform actions,
// read the pid, find the element at a point, set the per-element messaging time-out), each
// answering an error code the way the platform does. The two remote-token calls and the
// window-number call are optional and may be missing. Strings are measured and converted to
// UTF-8 the way Core Foundation does it.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelto::desktop {

using AxError = std::int32_t;
inline constexpr AxError kAXErrorSuccess = 0;
inline constexpr AxError kAXErrorFailure = -25200;
inline constexpr AxError kAXErrorIllegalArgument = -25201;
inline constexpr AxError kAXErrorInvalidUIElement = -25202;
inline constexpr AxError kAXErrorCannotComplete = -25204;
inline constexpr AxError kAXErrorAttributeUnsupported = -25205;
inline constexpr AxError kAXErrorActionUnsupported = -25206;
inline constexpr AxError kAXErrorNotImplemented = -25208;
inline constexpr AxError kAXErrorAPIDisabled = -25211;
inline constexpr AxError kAXErrorNoValue = -25212;

// The multiple-values call stops at the first attribute that fails instead of answering an
// error value in its place.
inline constexpr std::uint32_t kAXCopyMultipleAttributeOptionStopOnError = 0x1;

// A retained reference to one element. Copies retain, destruction releases; the count of
// references alive is kept by the desktop that made them, so a leak shows as a non-zero
// count after the caller is done.
class AxRef {
 public:
  AxRef() = default;
  AxRef(std::shared_ptr<std::atomic<std::int64_t>> counter, std::uint64_t id);
  AxRef(const AxRef& other);
  AxRef(AxRef&& other) noexcept;
  AxRef& operator=(AxRef other) noexcept;
  ~AxRef();

  bool is_null() const { return id_ == 0; }
  // Equal references name the same element.
  std::uint64_t id() const { return id_; }
  bool operator==(const AxRef& other) const { return id_ == other.id_; }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> counter_;
  std::uint64_t id_ = 0;
};

struct AxPoint {
  double x = 0, y = 0;
  bool operator==(const AxPoint&) const = default;
};
struct AxSize {
  double width = 0, height = 0;
  bool operator==(const AxSize&) const = default;
};
struct AxRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const AxRect&) const = default;
};
struct AxRange {
  std::int64_t location = 0, length = 0;
  bool operator==(const AxRange&) const = default;
};

// An AXValue of the AXError type: what the multiple-values call answers in place of an
// attribute that failed.
struct AxErrorValue {
  AxError code = kAXErrorSuccess;
  bool operator==(const AxErrorValue&) const = default;
};

struct AxValue;
struct AxArray {
  std::vector<AxValue> items;
  bool operator==(const AxArray&) const;
};

// One attribute value: null, a UTF-16 string, a boolean, an integer, a 32- or 64-bit float,
// a point, size, rectangle or range, an element, an array of values, or an error value.
struct AxValue {
  std::variant<std::monostate, std::u16string, bool, std::int64_t, float, double, AxPoint, AxSize,
               AxRect, AxRange, AxRef, AxArray, AxErrorValue>
      v;
  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
  bool operator==(const AxValue&) const = default;
};

std::u16string to_utf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string from_utf16(std::u16string_view text);

// CFStringGetLength: the string's length in UTF-16 units.
std::int64_t string_length(std::u16string_view text);
// CFStringGetMaximumSizeForEncoding for UTF-8: the most bytes `length` UTF-16 units can take,
// or -1 (kCFNotFound) when that is not representable.
std::int64_t string_maximum_utf8_size(std::int64_t length);
// CFStringGetBytes to UTF-8 without a loss byte: converts the units [start, start + length)
// into `buffer` (at most `max_bytes`), stopping before the first character that does not fit
// or cannot be converted (an unpaired surrogate); answers the units converted and puts the
// bytes written in `used`. A null buffer converts nothing and measures the bytes needed.
std::int64_t string_get_utf8_bytes(std::u16string_view text, std::int64_t start,
                                   std::int64_t length, std::uint8_t* buffer,
                                   std::int64_t max_bytes, std::int64_t* used);

// One call as the application saw it, with the messaging time-out armed on the element
// when it arrived (0 when none was armed) and when that time-out was set.
struct AxCallRecord {
  std::string call;  // "copy", "count", "range", "settable", "set", "actions", "perform", ...
  std::uint64_t element = 0;
  std::string name;  // the attribute or action
  float armed_timeout_s = 0;
  std::int64_t armed_at_ns = 0;
  std::int64_t at_ns = 0;
};

class Accessibility {
 public:
  Accessibility();
  virtual ~Accessibility() = default;

  // Which platform this is: a number no other platform of this process had. Each stands for
  // the platform of one process, so what a caller resolves once per process is kept per
  // platform.
  std::uint64_t platform_id() const { return platform_id_; }

  virtual bool is_process_trusted() = 0;
  virtual AxRef create_application(pid_t pid) = 0;
  virtual AxRef create_system_wide() = 0;

  virtual AxError set_messaging_timeout(const AxRef& element, float seconds) = 0;
  virtual AxError copy_attribute_value(const AxRef& element, std::string_view attribute,
                                       AxValue& out) = 0;
  // AXUIElementCopyMultipleAttributeValues: `attributes` is an array of name strings; the
  // answer holds one value per name, in order, with an error value in place of an attribute
  // that failed (options 0), or the call fails at the first one (StopOnError).
  virtual AxError copy_multiple_attribute_values(const AxRef& element, const AxArray& attributes,
                                                 std::uint32_t options, AxArray& out) = 0;
  virtual AxError get_attribute_value_count(const AxRef& element, std::string_view attribute,
                                            std::int64_t& out) = 0;
  virtual AxError copy_attribute_values(const AxRef& element, std::string_view attribute,
                                        std::int64_t index, std::int64_t max_count,
                                        AxArray& out) = 0;
  virtual AxError copy_parameterized_attribute_value(const AxRef& element,
                                                     std::string_view attribute,
                                                     const AxValue& parameter, AxValue& out) = 0;
  virtual AxError is_attribute_settable(const AxRef& element, std::string_view attribute,
                                        bool& out) = 0;
  virtual AxError set_attribute_value(const AxRef& element, std::string_view attribute,
                                      const AxValue& value) = 0;
  // An array of the action names (strings).
  virtual AxError copy_action_names(const AxRef& element, AxArray& out) = 0;
  virtual AxError perform_action(const AxRef& element, std::string_view action) = 0;
  virtual AxError get_pid(const AxRef& element, pid_t& out) = 0;
  virtual AxError copy_element_at_position(const AxRef& application, float x, float y,
                                           AxRef& out) = 0;

  // The address of a symbol, as dlsym finds it: among the images already loaded (an empty
  // image path) or in the image at the path, opened first with lazy binding; null when it is
  // not there. The optional private calls below exist only where their symbols are found.
  virtual const void* lookup_symbol(std::string_view image, std::string_view symbol) = 0;
  // The private remote-token calls: nothing when the platform lacks them.
  virtual std::optional<std::vector<std::uint8_t>> remote_token_create(const AxRef& element) = 0;
  virtual AxRef create_with_remote_token(const std::vector<std::uint8_t>& token) = 0;
  virtual bool window_number_call_available() = 0;
  virtual AxError get_window_number(const AxRef& element, std::uint32_t& out) = 0;

 private:
  std::uint64_t platform_id_;
};

}  // namespace pelto::desktop
