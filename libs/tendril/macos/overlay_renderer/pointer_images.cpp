#include "tendril/macos/overlay_renderer/pointer_images.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

#include "common/encoding/encoding.hpp"
#include "platform/desktop/system/image_codec.hpp"

namespace tendril::macos::overlay_renderer {

namespace {

namespace dt = pelto::desktop;

struct ImageSlot {
  std::optional<std::string> path;
  ov::Point hotspot;
  std::shared_ptr<const dt::RgbaImage> loaded;
  bool known = false;
  struct timespec modified{};
  std::int64_t bytes = 0;
  std::int32_t device = 0;
  std::uint64_t inode = 0;
  std::shared_ptr<const dt::RgbaImage> raster;
  ov::Point raster_pixels;
};

// What the image layer shows, for the frame record.
struct Placed {
  int slot = -1;
  ov::Point size, pixels, anchor;
};

struct Images {
  std::array<ImageSlot, 2> slots;
  int selected = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<ov::Layer> layer;
  std::optional<Placed> placed;
  std::uint64_t reads = 0;  // files read, so the identity cache shows
};

Images& images() {
  static Images state;
  return state;
}

std::uint32_t big_endian(std::string_view d, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(d[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(d[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(d[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(d[at + 3])};
}

// The file's bytes when it is a regular file of 1 to 2 MiB read whole; `opened` gets the
// status of the open file. Non-blocking, so a FIFO cannot hold the main thread.
std::optional<std::string> read_small_regular_file(const std::string& path, struct stat& opened,
                                                   bool& have_status) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  ++images().reads;
  std::optional<std::string> out;
  if (::fstat(fd, &opened) == 0) {
    have_status = true;
    if (S_ISREG(opened.st_mode) && opened.st_size >= 1 && opened.st_size <= kMaxPointerImageBytes) {
      std::string data(static_cast<std::size_t>(opened.st_size), '\0');
      std::size_t got = 0;
      while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == data.size()) out = std::move(data);
    }
  }
  ::close(fd);
  return out;
}

void record(ImageSlot& slot, std::shared_ptr<const dt::RgbaImage> image, const struct stat& st) {
  slot.loaded = std::move(image);
  slot.known = true;
  slot.modified = st.st_mtim;
  slot.bytes = st.st_size;
  slot.device = static_cast<std::int32_t>(st.st_dev);
  slot.inode = st.st_ino;
  slot.raster.reset();
  slot.raster_pixels = {};
}

std::shared_ptr<const dt::RgbaImage> load_slot_image(ImageSlot& slot) {
  if (!slot.path) return nullptr;
  struct stat st{};
  if (::stat(slot.path->c_str(), &st) != 0) {
    slot.loaded.reset();
    slot.known = false;
    return nullptr;
  }
  if (slot.known && slot.device == static_cast<std::int32_t>(st.st_dev) &&
      slot.inode == st.st_ino && slot.bytes == st.st_size &&
      slot.modified.tv_sec == st.st_mtim.tv_sec && slot.modified.tv_nsec == st.st_mtim.tv_nsec) {
    return slot.loaded;
  }
  struct stat opened{};
  bool have_status = false;
  auto data = read_small_regular_file(*slot.path, opened, have_status);
  std::shared_ptr<const dt::RgbaImage> image;
  if (data && is_acceptable_png(*data)) {
    if (auto decoded =
            dt::decode_image(*data, std::uint64_t{kMaxPointerImagePixels} * kMaxPointerImagePixels);
        decoded && decoded->width > 0 && decoded->height > 0) {
      image = std::make_shared<const dt::RgbaImage>(std::move(*decoded));
    }
  }
  record(slot, image, have_status ? opened : st);
  return image;
}

double fit_ratio(double a, double b) { return a > b && a > 0 ? b / a : 1; }

std::shared_ptr<const dt::RgbaImage> rasterize_slot_image(ImageSlot& slot,
                                                          const dt::RgbaImage& image, double pw,
                                                          double ph) {
  if (!std::isfinite(pw) || !std::isfinite(ph) || pw <= 0 || ph <= 0 ||
      pw > kMaxPointerImagePixels || ph > kMaxPointerImagePixels) {
    return nullptr;
  }
  if (slot.raster && slot.raster_pixels == ov::Point{pw, ph}) return slot.raster;
  slot.raster = std::make_shared<const dt::RgbaImage>(
      dt::resize_triangle(image, static_cast<std::uint32_t>(pw), static_cast<std::uint32_t>(ph)));
  slot.raster_pixels = {pw, ph};
  return slot.raster;
}

std::shared_ptr<ov::Layer> make_pointer_image_layer() {
  auto layer = std::make_shared<ov::Layer>();
  layer->name = "pointer-image";
  layer->null_actions = {"transform", "opacity",     "position", "bounds",
                         "hidden",    "anchorPoint", "contents", "contentsScale"};
  return layer;
}

bool place_pointer_image(const PointerTarget& target, int index) {
  Images& s = images();
  ImageSlot& slot = s.slots[static_cast<std::size_t>(index)];
  auto image = load_slot_image(slot);
  const auto& content = target.window.content;
  if (!image || !content) return false;
  if (!s.layer) s.layer = make_pointer_image_layer();
  content->add_sublayer(s.layer);
  const double w = image->width, h = image->height;  // points: one to a pixel in a PNG
  const double hx = std::clamp(slot.hotspot.x, 0.0, w), hy = std::clamp(slot.hotspot.y, 0.0, h);
  const double px = target.pointer.position.x, py = target.pointer.position.y;
  const double W = content->bounds.width, Wh = content->bounds.height;
  const double sz = target.size;
  const double k = std::min({fit_ratio(hx * sz, px), fit_ratio((w - hx) * sz, W - px),
                             fit_ratio(hy * sz, Wh - py), fit_ratio((h - hy) * sz, py)});
  const double dw = w * sz * k, dh = h * sz * k;
  const double B = target.backing_scale > 0 ? target.backing_scale : 1;
  const double pw = std::ceil(dw * B), ph = std::ceil(dh * B);
  auto raster = rasterize_slot_image(slot, *image, pw, ph);
  if (!raster) return false;
  ov::Layer& layer = *s.layer;
  layer.bounds = {0, 0, dw, dh};
  layer.anchor = {w > 0 ? hx / w : 0, h > 0 ? 1 - hy / h : 0};
  layer.position = target.pointer.position;
  layer.contents = raster;
  layer.contents_scale = B;
  layer.hidden = false;
  s.placed = Placed{index, {dw, dh}, {pw, ph}, layer.anchor};
  return true;
}

}  // namespace

bool is_acceptable_png(std::string_view d) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (d.size() < 8 || d.substr(0, 8) != kSignature) return false;
  if (d.size() < 24 || d.substr(12, 4) != "IHDR") return false;
  const std::uint32_t w = big_endian(d, 16), h = big_endian(d, 20);
  return w >= 1 && w <= kMaxPointerImagePixels && h >= 1 && h <= kMaxPointerImagePixels;
}

bool configure_pointer_image(int index, const char* path, double hotspot_x, double hotspot_y) {
  if (index != 0 && index != 1) return false;
  if (path && !pelto::encoding::is_valid_utf8(path)) return false;
  ImageSlot& slot = images().slots[static_cast<std::size_t>(index)];
  slot.path = path ? std::optional<std::string>(path) : std::nullopt;
  slot.hotspot = {hotspot_x, hotspot_y};
  slot.loaded.reset();
  slot.known = false;
  slot.raster.reset();
  slot.raster_pixels = {};
  return true;
}

void apply_pointer_image(const PointerTarget& target) {
  Images& s = images();
  bool placed = s.selected == 1 && place_pointer_image(target, 1);
  if (!placed) placed = place_pointer_image(target, 0);
  if (!placed) {
    if (s.layer && target.window.content) target.window.content->remove_sublayer(s.layer.get());
    s.placed.reset();
  }
  target.pointer.hidden = placed;
}

void select_pointer_image(const PointerTarget& target, int slot) {
  Images& s = images();
  ++s.generation;
  if (slot == s.selected) return;
  s.selected = slot;
  apply_pointer_image(target);
}

void release_pointer_image(std::weak_ptr<ov::Window> window, std::weak_ptr<ov::Layer> pointer,
                           double delay, double (*size)(), double (*backing_scale)()) {
  Images& s = images();
  if (s.selected != 1) return;
  const std::uint64_t generation = s.generation;
  ov::plane().dispatch_after(delay, [=] {
    auto w = window.lock();
    auto p = pointer.lock();
    if (images().generation != generation || !w || !p) return;
    select_pointer_image({*w, *p, size(), backing_scale()}, 0);
  });
}

nlohmann::json pointer_image_record() {
  const Images& s = images();
  nlohmann::json shown = nullptr;
  if (s.placed) {
    shown = {{"slot", s.placed->slot},
             {"size", {s.placed->size.x, s.placed->size.y}},
             {"pixels", {s.placed->pixels.x, s.placed->pixels.y}},
             {"anchor", {s.placed->anchor.x, s.placed->anchor.y}}};
    if (s.layer && s.layer->contents && !s.layer->contents->pixels.empty()) {
      const auto& c = *s.layer->contents;
      const std::size_t at = (std::size_t{c.height / 2} * c.width + c.width / 2) * 4;
      const auto* p = reinterpret_cast<const unsigned char*>(c.pixels.data()) + at;
      shown["centre"] = fmt::format("#{:02x}{:02x}{:02x}{:02x}", p[0], p[1], p[2], p[3]);
    }
  }
  return {{"selected", s.selected}, {"shown", shown}, {"reads", s.reads}};
}

}  // namespace tendril::macos::overlay_renderer
