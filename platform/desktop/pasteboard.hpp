#pragma once
// The system pasteboard: a list of typed items and a change count that moves on every
// clear, as the platform's general pasteboard behaves. One process-wide instance stands in
// for the system's; tests may build their own. Faults make the next calls fail so that the
// callers' error paths can be driven.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelto::desktop {

inline constexpr std::string_view kPasteboardText = "public.utf8-plain-text";
inline constexpr std::string_view kPasteboardPng = "public.png";

struct PasteboardItem {
  std::string type;
  std::string data;
  bool operator==(const PasteboardItem&) const = default;
};

// Failures on demand: each present text is the description of the failure of that step.
struct PasteboardFaults {
  std::optional<std::string> open;
  std::optional<std::string> read;
  std::optional<std::string> write;
  bool throw_on_open = false;  // opening throws, as a library that panics would
};

class Pasteboard {
 public:
  std::int64_t change_count() const;
  // Empties the pasteboard and moves the change count; answers the new count.
  std::int64_t clear_contents();
  // Adds an item after a clear; an item of the same type is replaced.
  void set_data(std::string_view type, std::string data);
  std::optional<std::string> data(std::string_view type) const;
  std::vector<PasteboardItem> items() const;

  void set_faults(PasteboardFaults faults);
  PasteboardFaults faults() const;

 private:
  mutable std::mutex mu_;
  std::vector<PasteboardItem> items_;
  std::int64_t change_count_ = 0;
  PasteboardFaults faults_;
};

// The process-wide pasteboard.
std::shared_ptr<Pasteboard> simulated_pasteboard();

}  // namespace pelto::desktop
