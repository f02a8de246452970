#pragma once
// The evidence of one accessibility node as the platform read it, each part present, absent or
// not known, and the text view through which identity reads a node.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tendril/core/model/native_handle.hpp"
#include "tendril/core/model/records.hpp"

namespace tendril {

// Evidence read from the platform: present with a value, absent, or not known.
template <class T>
class TriState {
 public:
  enum class Kind : std::uint8_t { Present, Absent, Unknown };

  TriState() = default;
  static TriState present(T value) { return TriState(Kind::Present, std::move(value)); }
  static TriState absent() { return TriState(Kind::Absent, std::nullopt); }
  static TriState unknown() { return TriState(); }

  Kind kind() const { return kind_; }
  bool is_present() const { return kind_ == Kind::Present; }
  const T* get() const { return is_present() ? &*value_ : nullptr; }
  T* get() { return is_present() ? &*value_ : nullptr; }
  bool operator==(const TriState&) const = default;

 private:
  TriState(Kind kind, std::optional<T> value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_ = Kind::Unknown;
  std::optional<T> value_;
};

struct NodeProperties {
  std::optional<std::size_t> preferred_identifier;
  std::vector<ElementIdentifier> identifiers;
  std::optional<std::string> retained_object;  // the element token, when the adapter makes one
  std::optional<NativeHandle> element;         // the live element the node was read from
  bool identifiers_complete = false;
  TriState<Rect> bounds;
  TriState<Rect> visible_bounds;
  std::vector<std::string> dom_classes;
  std::optional<std::string> subrole;
  std::optional<std::string> role_description;
  std::optional<std::string> placeholder;
  TriState<std::vector<std::string>> available_actions;
  TriState<std::string> role;
  TriState<std::string> name;
  TriState<std::string> description;
  TriState<std::string> value;
  TriState<std::vector<std::string>> states;
};

// A text as identity comparison sees it: present only with a non-blank text.
struct TextEntry {
  enum class Kind : std::uint8_t { Present, Absent, Unknown } kind = Kind::Unknown;
  const std::string* text = nullptr;  // set when present
};

struct NodeTextView {
  TextEntry role, name, value, description;
  const std::vector<ElementIdentifier>* identifiers = nullptr;
  bool identifiers_complete = false;
};
NodeTextView node_text_view(const NodeProperties& properties);

}  // namespace tendril
