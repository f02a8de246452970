#include "platform/desktop/pasteboard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files/files.hpp"
#include "platform/desktop/scene.hpp"

namespace pelto::desktop {

namespace {

// The store: "pasteboard 1\n", the change count (8 bytes), the item count (4), then each
// item's type length (4), type, data length (8) and data, little-endian as written here.
constexpr std::string_view kMagic = "pasteboard 1\n";
constexpr std::size_t kWritePiece = 1 << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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

// A store that is missing or unreadable reads as an empty pasteboard that never changed.
void load_store(const std::filesystem::path& file, bool items_needed,
                std::vector<PasteboardItem>& items, std::int64_t& change_count) {
  items.clear();
  change_count = 0;
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return;
  std::string magic(kMagic.size(), '\0');
  std::int64_t count = 0;
  std::uint32_t n = 0;
  if (!read_exact(fd.get(), magic.data(), magic.size()) || magic != kMagic ||
      !read_number(fd.get(), count) || !read_number(fd.get(), n))
    return;
  change_count = count;
  if (!items_needed) return;
  for (std::uint32_t i = 0; i < n; ++i) {
    PasteboardItem item;
    std::uint32_t type_size = 0;
    std::uint64_t data_size = 0;
    if (!read_number(fd.get(), type_size) || type_size > 4096) break;
    item.type.resize(type_size);
    if (!read_exact(fd.get(), item.type.data(), type_size) || !read_number(fd.get(), data_size))
      break;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || data_size > static_cast<std::uint64_t>(st.st_size)) break;
    // The size asked for, not the one handed to the callback (which may be the capacity).
    item.data.resize_and_overwrite(data_size, [&](char*, std::size_t) { return data_size; });
    if (!read_exact(fd.get(), item.data.data(), data_size)) break;
    items.push_back(std::move(item));
  }
}

// Written beside the store and renamed over it, so a reader sees the old or the new one.
void save_store(const std::filesystem::path& file, const std::vector<PasteboardItem>& items,
                std::int64_t change_count) {
  std::string head(kMagic);
  append_number(head, change_count);
  append_number(head, static_cast<std::uint32_t>(items.size()));
  const std::filesystem::path partial = file.string() + ".partial";
  Fd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return;
  bool ok = pelto::files::write_fully(fd.get(), head) == 0;
  for (const auto& item : items) {
    std::string sizes;
    append_number(sizes, static_cast<std::uint32_t>(item.type.size()));
    sizes += item.type;
    append_number(sizes, static_cast<std::uint64_t>(item.data.size()));
    ok = ok && pelto::files::write_fully(fd.get(), sizes) == 0;
    // In pieces of 1 MiB: the system takes a whole large item in one write much more slowly.
    for (std::size_t at = 0; ok && at < item.data.size(); at += kWritePiece)
      ok = pelto::files::write_fully(fd.get(),
                                     std::string_view(item.data).substr(at, kWritePiece)) == 0;
  }
  if (ok)
    ::rename(partial.c_str(), file.c_str());
  else
    ::unlink(partial.c_str());
}

}  // namespace

Pasteboard::Pasteboard(std::filesystem::path folder)
    : store_(std::move(folder) / kPasteboardStoreName) {}

template <typename F>
auto Pasteboard::with_state(bool items_needed, F&& f) const {
  std::lock_guard lock(mu_);
  if (!store_) return f(state_).first;
  const std::filesystem::path lock_file = store_->string() + ".lock";
  Fd held(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (held.get() >= 0) {
    while (::flock(held.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  State state;
  state.scratch = true;
  load_store(*store_, items_needed, state.items, state.change_count);
  auto [result, changed] = f(state);
  if (changed) save_store(*store_, state.items, state.change_count);
  return result;
}

std::int64_t Pasteboard::change_count() const {
  return with_state(false, [](State& s) { return std::pair{s.change_count, false}; });
}

std::int64_t Pasteboard::clear_contents() {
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

void Pasteboard::set_data(std::string_view type, std::string data) {
  with_state(true, [&](State& s) {
    for (auto& item : s.items) {
      if (item.type == type) {
        item.data = std::move(data);
        return std::pair{0, true};
      }
    }
    s.items.push_back({std::string(type), std::move(data)});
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

std::shared_ptr<Pasteboard> simulated_pasteboard() {
  static const auto board = [] {
    const auto scene = scene_file();
    return scene ? std::make_shared<Pasteboard>(scene->parent_path())
                 : std::make_shared<Pasteboard>();
  }();
  return board;
}

}  // namespace pelto::desktop
