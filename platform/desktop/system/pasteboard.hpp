#pragma once
// The system pasteboard: a list of items, each offering its data under one or more types in
// order, and a change count that moves on every clear, as the platform's general pasteboard
// behaves. The process's instance (simulated/simulated_services.hpp) stands in for the system's;
// tests may build their own.
// Faults make the next calls fail so that the callers' error paths can be driven: a type whose
// data cannot be read, writes refused; a step hook lets a test write as another program would
// at a chosen call. A pasteboard may keep its items and count in a store
// file of a folder instead of in memory, under a lock file beside it, so that every process
// that opens the same folder sees one pasteboard, as processes of one login session do.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/files/files.hpp"
#include "platform/desktop/faces/desktop_error.hpp"

namespace pelto::desktop {

inline constexpr std::string_view kPasteboardText = "public.utf8-plain-text";
inline constexpr std::string_view kPasteboardPng = "public.png";

// One type's data, of the item numbered `item` (items are numbered from 0 in order).
struct PasteboardItem {
  std::string type;
  std::string data;
  std::uint32_t item = 0;
  bool operator==(const PasteboardItem&) const = default;
};

// One item of the pasteboard with its types in order.
struct PasteboardObject {
  std::vector<PasteboardItem> types;  // their `item` numbers are not read
  // The same types in the same order with the same data.
  bool operator==(const PasteboardObject& other) const;
};

// The option of a preparation for new contents that keeps them on this computer.
inline constexpr std::uint64_t kPasteboardCurrentHostOnly = 1;

// Failures on demand: each present text is the description of the failure of that step.
struct PasteboardFaults {
  std::optional<std::string> open;
  std::optional<std::string> read;
  std::optional<std::string> write;
  bool throw_on_open = false;  // opening throws, as a library that panics would
  // Types whose data an item's read (object_data) cannot give.
  std::vector<std::string> unreadable_types = {};
  // write_objects refuses.
  bool refuse_writes = false;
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
  // (TooLarge) or cannot be read or stored (Io).
  DesktopResult<std::int64_t> replace_contents_from(std::string_view type, int input,
                                                    std::size_t limit,
                                                    std::vector<PasteboardItem> more);
  // The item's bytes in the store, to be sent on without reading them in; none when there is
  // no such item or the pasteboard is kept in memory.
  std::optional<PasteboardStoredData> stored_data(std::string_view type) const;

  // The general pasteboard's item calls.
  std::vector<PasteboardObject> objects() const;
  // The data of `type` on the item numbered `index`; none when it has none or cannot be read.
  std::optional<std::string> object_data(std::size_t index, std::string_view type) const;
  // Adds the items after the present ones (the count does not move); false when refused.
  bool write_objects(std::vector<PasteboardObject> objects);
  // A clear before new contents, with their options recorded; answers the new count.
  std::int64_t prepare_for_new_contents(std::uint64_t options);
  // The options of every preparation so far, in order.
  std::vector<std::uint64_t> preparations() const;

  void set_faults(PasteboardFaults faults);
  PasteboardFaults faults() const;

  // Runs `hook` at the start of every call named here ("changeCount", "pasteboardItems",
  // "dataForType", "writeObjects", "clearContents", "prepareForNewContents") with the number
  // of earlier calls of that name, outside the pasteboard's lock, so it may change the
  // pasteboard as another program would.
  using StepHook = std::function<void(std::string_view call, int earlier)>;
  void set_step_hook(StepHook hook);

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

  void step(std::string_view call) const;

  std::optional<std::filesystem::path> store_;
  mutable std::mutex mu_;
  mutable State state_;
  PasteboardFaults faults_;
  std::vector<std::uint64_t> preparations_;
  StepHook hook_;
  mutable std::map<std::string, int, std::less<>> calls_;
};

}  // namespace pelto::desktop
