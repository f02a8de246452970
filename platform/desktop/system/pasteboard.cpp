#include "platform/desktop/system/pasteboard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/files/files.hpp"

namespace pelto::desktop {

namespace {

// The store: "pasteboard 2\n", the change count (8 bytes), the entry count (4), then each
// entry's item number (4), type length (4), type, data length (8) and data, little-endian as
// written here.
constexpr std::string_view kMagic = "pasteboard 2\n";
constexpr std::size_t kWritePiece = 1 << 20;
constexpr std::uint32_t kTypeLimit = 4096;

using pelto::files::UniqueFd;

bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

template <typename T>
bool read_number(int fd, T& value) {
  return read_exact(fd, reinterpret_cast<char*>(&value), sizeof value);
}

template <typename T>
void append_number(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

UniqueFd open_store(const std::filesystem::path& file) {
  return UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

struct StoreHead {
  std::int64_t change_count = 0;
  std::uint32_t items = 0;
};

// None for a file that is not a store.
std::optional<StoreHead> read_head(int fd) {
  std::string magic(kMagic.size(), '\0');
  StoreHead head;
  if (!read_exact(fd, magic.data(), magic.size()) || magic != kMagic ||
      !read_number(fd, head.change_count) || !read_number(fd, head.items))
    return std::nullopt;
  return head;
}

std::string head_bytes(std::int64_t change_count, std::size_t items) {
  std::string head(kMagic);
  append_number(head, change_count);
  append_number(head, static_cast<std::uint32_t>(items));
  return head;
}

// The next entry's item number, type and the size of its bytes, which follow at the
// descriptor's offset; false at the end or at a size the rest of the file cannot hold.
bool read_item_head(int fd, std::uint32_t& item, std::string& type, std::uint64_t& size) {
  std::uint32_t type_size = 0;
  if (!read_number(fd, item) || !read_number(fd, type_size) || type_size > kTypeLimit) return false;
  type.resize(type_size);
  if (!read_exact(fd, type.data(), type_size) || !read_number(fd, size)) return false;
  struct stat st{};
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  return at >= 0 && ::fstat(fd, &st) == 0 && size <= static_cast<std::uint64_t>(st.st_size - at);
}

std::string item_head_bytes(std::uint32_t item, std::string_view type, std::uint64_t size) {
  std::string head;
  append_number(head, item);
  append_number(head, static_cast<std::uint32_t>(type.size()));
  head += type;
  append_number(head, size);
  return head;
}

// A store that is missing or unreadable reads as an empty pasteboard that never changed.
void load_store(const std::filesystem::path& file, bool items_needed,
                std::vector<PasteboardItem>& items, std::int64_t& change_count) {
  items.clear();
  change_count = 0;
  const UniqueFd fd = open_store(file);
  if (!fd.valid()) return;
  const auto head = read_head(fd.get());
  if (!head) return;
  change_count = head->change_count;
  if (!items_needed) return;
  for (std::uint32_t i = 0; i < head->items; ++i) {
    PasteboardItem item;
    std::uint64_t size = 0;
    if (!read_item_head(fd.get(), item.item, item.type, size)) break;
    // The size asked for, not the one handed to the callback (which may be the capacity).
    item.data.resize_and_overwrite(size, [&](char*, std::size_t) { return size; });
    if (!read_exact(fd.get(), item.data.data(), size)) break;
    items.push_back(std::move(item));
  }
}

// A new store, written beside the old one and renamed over it, so that a reader sees the one
// or the other whole; dropped unless committed.
class PartialStore {
 public:
  explicit PartialStore(const std::filesystem::path& file)
      : file_(file),
        partial_(file.string() + ".partial"),
        fd_(::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)) {
  }
  PartialStore(const PartialStore&) = delete;
  PartialStore& operator=(const PartialStore&) = delete;
  ~PartialStore() {
    if (!committed_) ::unlink(partial_.c_str());
  }
  int fd() const { return fd_.get(); }
  bool write(std::string_view bytes) {
    // In pieces of 1 MiB: the system takes a whole large item in one write much more slowly.
    for (std::size_t at = 0; at < bytes.size(); at += kWritePiece) {
      if (pelto::files::write_fully(fd_.get(), bytes.substr(at, kWritePiece)) != 0) return false;
    }
    return true;
  }
  bool write_item(const PasteboardItem& item) {
    return write(item_head_bytes(item.item, item.type, item.data.size())) && write(item.data);
  }
  bool commit() {
    committed_ = ::rename(partial_.c_str(), file_.c_str()) == 0;
    return committed_;
  }

 private:
  std::filesystem::path file_, partial_;
  UniqueFd fd_;
  bool committed_ = false;
};

void save_store(const std::filesystem::path& file, const std::vector<PasteboardItem>& items,
                std::int64_t change_count) {
  PartialStore out(file);
  bool ok = out.fd() >= 0 && out.write(head_bytes(change_count, items.size()));
  for (const auto& item : items) ok = ok && out.write_item(item);
  if (ok) out.commit();
}

// Moves `input` to `out` until its end or one byte past `limit`: spliced from a pipe, so the
// bytes never pass through this process, or read through a buffer from anything else. The
// count moved, or the errno of the failing call.
std::expected<std::uint64_t, int> move_input(int input, int out, std::uint64_t limit) {
  std::uint64_t moved = 0;
  bool splice = true;
  std::string buffer;
  while (moved <= limit) {
    const std::uint64_t want = limit + 1 - moved;
    ssize_t got = 0;
    if (splice) {
      got = ::splice(input, nullptr, out, nullptr, want, SPLICE_F_MOVE);
      if (got < 0 && errno == EINVAL && moved == 0) {
        splice = false;
        continue;
      }
    } else {
      buffer.resize(kWritePiece);
      got = ::read(input, buffer.data(), std::min<std::uint64_t>(want, buffer.size()));
      if (got > 0) {
        if (const int err = pelto::files::write_fully(
                out, std::string_view(buffer.data(), static_cast<std::size_t>(got))))
          return std::unexpected(err);
      }
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) break;
    moved += static_cast<std::uint64_t>(got);
  }
  return moved;
}

// The store's lock file, held for as long as this lives.
class StoreLock {
 public:
  explicit StoreLock(const std::filesystem::path& store)
      : fd_(::open((store.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                   0600)) {
    if (fd_.valid()) {
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }

 private:
  UniqueFd fd_;
};

}  // namespace

bool PasteboardObject::operator==(const PasteboardObject& other) const {
  return std::equal(types.begin(), types.end(), other.types.begin(), other.types.end(),
                    [](const PasteboardItem& a, const PasteboardItem& b) {
                      return a.type == b.type && a.data == b.data;
                    });
}

Pasteboard::Pasteboard(std::filesystem::path folder)
    : store_(std::move(folder) / kPasteboardStoreName) {}

template <typename F>
auto Pasteboard::with_state(bool items_needed, F&& f) const {
  std::lock_guard lock(mu_);
  if (!store_) return f(state_).first;
  const StoreLock held(*store_);
  State state;
  state.scratch = true;
  load_store(*store_, items_needed, state.items, state.change_count);
  auto [result, changed] = f(state);
  if (changed) save_store(*store_, state.items, state.change_count);
  return result;
}

void Pasteboard::step(std::string_view call) const {
  StepHook hook;
  int earlier = 0;
  {
    std::lock_guard lock(mu_);
    if (!hook_) return;
    hook = hook_;
    auto it = calls_.find(call);
    if (it == calls_.end()) it = calls_.emplace(std::string(call), 0).first;
    earlier = it->second++;
  }
  hook(call, earlier);
}

void Pasteboard::set_step_hook(StepHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
  calls_.clear();
}

std::vector<PasteboardObject> Pasteboard::objects() const {
  step("pasteboardItems");
  std::vector<PasteboardObject> out;
  std::uint32_t current = 0;
  for (auto& entry : items()) {
    if (out.empty() || entry.item != current) {
      out.emplace_back();
      current = entry.item;
    }
    out.back().types.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::string> Pasteboard::object_data(std::size_t index, std::string_view type) const {
  step("dataForType");
  {
    std::lock_guard lock(mu_);
    const auto& unreadable = faults_.unreadable_types;
    if (std::find(unreadable.begin(), unreadable.end(), type) != unreadable.end())
      return std::nullopt;
  }
  return with_state(true, [&](State& s) {
    for (auto& entry : s.items) {
      if (entry.item == index && entry.type == type)
        return std::pair{std::optional<std::string>(s.scratch ? std::move(entry.data) : entry.data),
                         false};
    }
    return std::pair{std::optional<std::string>(), false};
  });
}

bool Pasteboard::write_objects(std::vector<PasteboardObject> objects) {
  step("writeObjects");
  if (faults().refuse_writes) return false;
  return with_state(true, [&](State& s) {
    std::uint32_t next = s.items.empty() ? 0 : s.items.back().item + 1;
    for (auto& object : objects) {
      for (auto& entry : object.types) {
        entry.item = next;
        s.items.push_back(std::move(entry));
      }
      ++next;
    }
    return std::pair{true, true};
  });
}

std::int64_t Pasteboard::prepare_for_new_contents(std::uint64_t options) {
  step("prepareForNewContents");
  {
    std::lock_guard lock(mu_);
    preparations_.push_back(options);
  }
  return with_state(false, [](State& s) {
    s.items.clear();
    return std::pair{++s.change_count, true};
  });
}

std::vector<std::uint64_t> Pasteboard::preparations() const {
  std::lock_guard lock(mu_);
  return preparations_;
}

std::int64_t Pasteboard::change_count() const {
  step("changeCount");
  return with_state(false, [](State& s) { return std::pair{s.change_count, false}; });
}

std::int64_t Pasteboard::clear_contents() {
  step("clearContents");
  return with_state(false, [](State& s) {
    s.items.clear();
    return std::pair{++s.change_count, true};
  });
}

std::int64_t Pasteboard::replace_contents(std::vector<PasteboardItem> items) {
  return with_state(false, [&](State& s) {
    s.items = std::move(items);
    return std::pair{++s.change_count, true};
  });
}

DesktopResult<std::int64_t> Pasteboard::replace_contents_from(std::string_view type, int input,
                                                              std::size_t limit,
                                                              std::vector<PasteboardItem> more) {
  auto fail = [](std::string message) {
    return std::unexpected(DesktopError::io(std::move(message)));
  };
  auto too_long = [&] {
    return std::unexpected(
        DesktopError::too_large("The item is longer than " + std::to_string(limit)));
  };
  if (!store_) {
    PasteboardItem first{std::string(type), {}};
    char buffer[1 << 16];
    for (;;) {
      const ssize_t got = ::read(input, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(std::string("Read the item: ") + std::strerror(errno));
      if (got == 0) break;
      first.data.append(buffer, static_cast<std::size_t>(got));
      if (first.data.size() > limit) return too_long();
    }
    more.insert(more.begin(), std::move(first));
    return replace_contents(std::move(more));
  }
  std::lock_guard lock(mu_);
  const StoreLock held(*store_);
  std::vector<PasteboardItem> none;
  std::int64_t count = 0;
  load_store(*store_, false, none, count);
  ++count;
  PartialStore out(*store_);
  const std::string head = head_bytes(count, 1 + more.size());
  const std::string first = item_head_bytes(0, type, 0);
  auto stored = [] { return std::string("Store the item: ") + std::strerror(errno); };
  if (out.fd() < 0 || !out.write(head) || !out.write(first)) return fail(stored());
  const auto moved = move_input(input, out.fd(), limit);
  if (!moved) return fail("Store the item: " + std::string(std::strerror(moved.error())));
  if (*moved > limit) return too_long();
  // The item's size, over the zero its head was written with.
  const std::uint64_t size = *moved;
  const off_t size_at = static_cast<off_t>(head.size() + first.size() - sizeof size);
  if (::pwrite(out.fd(), &size, sizeof size, size_at) != static_cast<ssize_t>(sizeof size))
    return fail(stored());
  for (const auto& item : more) {
    if (!out.write_item(item)) return fail(stored());
  }
  if (!out.commit()) return fail(stored());
  return count;
}

std::optional<PasteboardStoredData> Pasteboard::stored_data(std::string_view type) const {
  if (!store_) return std::nullopt;
  std::lock_guard lock(mu_);
  const StoreLock held(*store_);
  UniqueFd fd = open_store(*store_);
  if (!fd.valid()) return std::nullopt;
  const auto head = read_head(fd.get());
  std::string item_type;
  for (std::uint32_t i = 0; head && i < head->items; ++i) {
    std::uint64_t size = 0;
    std::uint32_t item = 0;
    if (!read_item_head(fd.get(), item, item_type, size)) break;
    const off_t at = ::lseek(fd.get(), 0, SEEK_CUR);
    if (at < 0) break;
    if (item_type == type)
      return PasteboardStoredData{std::move(fd), static_cast<std::uint64_t>(at), size};
    if (::lseek(fd.get(), static_cast<off_t>(size), SEEK_CUR) < 0) break;
  }
  return std::nullopt;
}

void Pasteboard::set_data(std::string_view type, std::string data) {
  with_state(true, [&](State& s) {
    for (auto& item : s.items) {
      if (item.type == type) {
        item.data = std::move(data);
        return std::pair{0, true};
      }
    }
    // Onto the first item, as the platform's setData:forType: does.
    const std::uint32_t first = s.items.empty() ? 0 : s.items.front().item;
    auto end = std::find_if(s.items.begin(), s.items.end(),
                            [&](const PasteboardItem& e) { return e.item != first; });
    s.items.insert(end, PasteboardItem{std::string(type), std::move(data), first});
    return std::pair{0, true};
  });
}

std::optional<std::string> Pasteboard::data(std::string_view type) const {
  return with_state(true, [&](State& s) {
    for (auto& item : s.items) {
      if (item.type == type)
        return std::pair{std::optional<std::string>(s.scratch ? std::move(item.data) : item.data),
                         false};
    }
    return std::pair{std::optional<std::string>(), false};
  });
}

std::vector<PasteboardItem> Pasteboard::items() const {
  return with_state(
      true, [](State& s) { return std::pair{s.scratch ? std::move(s.items) : s.items, false}; });
}

void Pasteboard::set_faults(PasteboardFaults faults) {
  std::lock_guard lock(mu_);
  faults_ = std::move(faults);
}

PasteboardFaults Pasteboard::faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

}  // namespace pelto::desktop
