#pragma once
// The system pasteboard: a list of typed items and a change count that moves on every
// clear, as the platform's general pasteboard behaves. One process-wide instance stands in
// for the system's; tests may build their own. Faults make the next calls fail so that the
// callers' error paths can be driven. A pasteboard may keep its items and count in a store
// file of a folder instead of in memory, under a lock file beside it, so that every process
// that opens the same folder sees one pasteboard, as processes of one login session do.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/files/files.hpp"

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

inline constexpr std::string_view kPasteboardStoreName = "pasteboard.store";

// An item's bytes where a store keeps them: the open store and their place in it. They stay
// as they are while the descriptor is open, since a change writes a new store and renames it
// over the old one.
struct PasteboardStoredData {
  pelto::files::UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Why an item read from a descriptor changed nothing.
struct PasteboardInputError {
  bool too_long = false;  // the input held more than the limit
  std::string message;
};

class Pasteboard {
 public:
  Pasteboard() = default;
  // Backed by the store in `folder` (made on the first write).
  explicit Pasteboard(std::filesystem::path folder);

  std::int64_t change_count() const;
  // Empties the pasteboard and moves the change count; answers the new count.
  std::int64_t clear_contents();
  // Adds an item after a clear; an item of the same type is replaced.
  void set_data(std::string_view type, std::string data);
  std::optional<std::string> data(std::string_view type) const;
  std::vector<PasteboardItem> items() const;
  // A clear and the items written after it, as one change; answers the new count.
  std::int64_t replace_contents(std::vector<PasteboardItem> items);
  // The same with a first item of `type` whose bytes are read from `input` to its end, which
  // a store takes straight from the descriptor; nothing changes when they run past `limit`
  // or cannot be read or stored.
  std::expected<std::int64_t, PasteboardInputError> replace_contents_from(
      std::string_view type, int input, std::size_t limit, std::vector<PasteboardItem> more);
  // The item's bytes in the store, to be sent on without reading them in; none when there is
  // no such item or the pasteboard is kept in memory.
  std::optional<PasteboardStoredData> stored_data(std::string_view type) const;

  void set_faults(PasteboardFaults faults);
  PasteboardFaults faults() const;

 private:
  struct State {
    std::vector<PasteboardItem> items;
    std::int64_t change_count = 0;
    bool scratch = false;  // a copy loaded from the store, which a reader may take apart
  };
  // Runs `f` over the state under the lock (and the store's lock file), saving it afterwards
  // when `f` answers true.
  template <typename F>
  auto with_state(bool items_needed, F&& f) const;

  std::optional<std::filesystem::path> store_;
  mutable std::mutex mu_;
  mutable State state_;
  PasteboardFaults faults_;
};

// The process-wide pasteboard: with PELTO_DESKTOP_SCENE set, the store in the scene's
// folder, which processes started from the same scene share.
std::shared_ptr<Pasteboard> simulated_pasteboard();

}  // namespace pelto::desktop
