#pragma once
// The evidence kept for one reference of a snapshot.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tendril/core/model/records.hpp"
#include "tendril/core/model/vocabulary.hpp"

namespace tendril {

// Native child positions from the start element down to the element. Most paths are
// short, so up to eight positions live inline without an allocation.
class RefPath {
 public:
  static constexpr std::size_t kInline = 8;

  RefPath() = default;
  RefPath(std::initializer_list<std::uint64_t> items) {
    for (auto v : items) push_back(v);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint64_t* begin() const { return size_ <= kInline ? inline_.data() : heap_.data(); }
  const std::uint64_t* end() const { return begin() + size_; }
  std::uint64_t operator[](std::size_t i) const { return begin()[i]; }

  void clear() {
    size_ = 0;
    heap_.clear();
  }
  void push_back(std::uint64_t v) {
    if (size_ < kInline) {
      inline_[size_++] = v;
      return;
    }
    if (size_ == kInline) heap_.assign(inline_.begin(), inline_.end());
    heap_.push_back(v);
    ++size_;
  }
  void assign(std::size_t n, std::uint64_t v) {
    clear();
    for (std::size_t i = 0; i < n; ++i) push_back(v);
  }
  bool operator==(const RefPath& other) const {
    return std::equal(begin(), end(), other.begin(), other.end());
  }

 private:
  std::array<std::uint64_t, kInline> inline_{};
  std::vector<std::uint64_t> heap_;
  std::size_t size_ = 0;
};

struct RefEntry {
  // Process proof.
  std::uint32_t pid = 0;
  std::optional<std::string> process_instance;
  // Identity.
  std::optional<std::string> retained_object;
  std::string role;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> description;
  std::optional<ElementIdentifier> native_id;
  bool unique_at_capture = false;
  // Geometry.
  std::optional<Rect> bounds;
  std::optional<std::uint64_t> bounds_hash;
  std::optional<BoundsSpace> bounds_space;
  // Evidence.
  std::vector<std::string> states;
  std::vector<std::string> available_actions;
  // Source.
  std::optional<std::string> source_app;
  std::optional<std::string> source_window_id;
  std::optional<std::string> source_window_title;
  std::optional<std::uint64_t> source_window_bounds_hash;
  SurfaceKind source_surface = SurfaceKind::Window;
  bool renderer_accessibility_forced = false;
  // Location.
  std::optional<std::string> root_ref;
  bool path_is_absolute = false;
  RefPath path;
};

// The identity of a listed window as resolution compares it with a saved reference.
struct WindowIdentity {
  std::string_view id;
  std::int64_t pid = 0;
  std::optional<std::string_view> process_instance;
};
bool source_window_matches(const WindowIdentity& window, const RefEntry& entry);

}  // namespace tendril
