#include "node_runtime/domains/computer_use/observe/redaction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/blocking_task.hpp"

namespace pelto::node_runtime::computer_use {

namespace {

constexpr int kRedactionQuality = 75;
constexpr std::int64_t kMargin = 2;

NodeError redaction_failed(std::string_view why) {
  return NodeError::execution_failed("Screenshot redaction failed: " + std::string(why));
}

std::int64_t round_px(double v) {
  return static_cast<std::int64_t>(std::round(std::clamp(v, -1e15, 1e15)));
}

void blank(desktop::RgbaImage& image, const ScreenRect& rect) {
  const std::int64_t right = round_px(rect.right), bottom = round_px(rect.bottom);
  if (bottom + kMargin < 0 || right + kMargin < 0) return;
  const std::int64_t w = image.width, h = image.height;
  const std::int64_t x0 = std::clamp<std::int64_t>(round_px(rect.left) - kMargin, 0, w);
  const std::int64_t x1 = std::min(right + kMargin, w);
  const std::int64_t y0 = std::clamp<std::int64_t>(round_px(rect.top) - kMargin, 0, h);
  const std::int64_t y1 = std::min(bottom + kMargin, h);
  static constexpr char kBlack[4] = {0, 0, 0, static_cast<char>(0xff)};
  for (std::int64_t y = y0; y < y1; ++y) {
    char* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4;
    for (std::int64_t x = x0; x < x1; ++x) std::copy_n(kBlack, 4, row + x * 4);
  }
}

}  // namespace

ScreenRect to_screenshot_pixels(const ScreenRect& points, const EncodedScreenshot& shot) {
  const CaptureSurface& s = shot.surface;
  const double factor = shot.width / s.width;
  return {(points.left - s.x) * factor, (points.top - s.y) * factor, (points.right - s.x) * factor,
          (points.bottom - s.y) * factor};
}

NodeError unplaceable_secure_field() {
  return redaction_failed("a secure field cannot be placed on a screenshot without a surface");
}

NodeResult<std::string> redact_screenshot(std::string_view jpeg,
                                          const std::vector<ScreenRect>& rects,
                                          const JpegEncoder& encode) {
  auto image = desktop::decode_image(jpeg);
  if (!image) return std::unexpected(redaction_failed(image.error()));
  for (const ScreenRect& rect : rects) blank(*image, rect);
  auto encoded = encode(*image, kRedactionQuality);
  if (!encoded) return std::unexpected(redaction_failed(encoded.error()));
  return std::move(*encoded);
}

pelto::async::Task<NodeResult<EncodedScreenshot>> redact_rects(EncodedScreenshot shot,
                                                               std::vector<ScreenRect> rects,
                                                               JpegEncoder encode) {
  if (rects.empty()) co_return shot;
  auto task =
      run_cu_task([jpeg = std::move(shot.jpeg), rects = std::move(rects),
                   encode = std::move(encode)] { return redact_screenshot(jpeg, rects, encode); });
  auto redacted = co_await std::move(task);
  if (!redacted) co_return std::unexpected(redacted.error());
  shot.jpeg = std::move(*redacted);
  co_return shot;
}

pelto::async::Task<NodeResult<EncodedScreenshot>> failed_redaction(NodeError error) {
  co_return std::unexpected(std::move(error));
}

// --- Every window on the surface ------------------------------------------------------------

namespace {

using nlohmann::json;

ScreenRect frame_of(const CgWindow& w) { return {w.left, w.top, w.right, w.bottom}; }

ScreenRect surface_rect(const CaptureSurface& s) {
  return {s.x, s.y, s.x + s.width, s.y + s.height};
}

bool meets(const ScreenRect& a, const ScreenRect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

bool contains(const ScreenRect& r, double x, double y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

bool has_state(const tendril::NodeProperties& p, std::string_view state) {
  const auto* states = p.states.get();
  return states && std::find(states->begin(), states->end(), state) != states->end();
}

// A secure field, or a text field whose states could not be read, which may be one.
bool may_be_secure(const tendril::NodeProperties& p) {
  if (has_state(p, "secure") || p.subrole == "AXSecureTextField") return true;
  const auto* role = p.role.get();
  return !p.states.is_present() && role && *role == "textfield";
}

// The secure fields of one window's tree, clipped to the window; why they cannot all be
// placed when they cannot.
std::optional<std::string> collect_fields(const std::vector<tendril::ObservationNode>& roots,
                                          const ScreenRect& frame,
                                          std::vector<ScreenRect>& fields) {
  std::vector<const tendril::ObservationNode*> pending;
  for (const auto& root : roots) pending.push_back(&root);
  while (!pending.empty()) {
    const auto* node = pending.back();
    pending.pop_back();
    // The depth limit left children unread, and a secure field may lie among them.
    if (node->children_count && node->children.empty())
      return std::string("its tree goes deeper than it can be read");
    if (may_be_secure(node->properties)) {
      const auto* b = node->properties.bounds.get();
      if (!b) return std::string("a secure field of it has no bounds");
      const ScreenRect r{std::max(b->x, frame.left), std::max(b->y, frame.top),
                         std::min(b->x + std::max(b->width, 0.0), frame.right),
                         std::min(b->y + std::max(b->height, 0.0), frame.bottom)};
      if (r.left < r.right && r.top < r.bottom) fields.push_back(r);
    }
    for (const auto& child : node->children) pending.push_back(&child);
  }
  return std::nullopt;
}

std::uint64_t ms_left(std::chrono::steady_clock::time_point until) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= until) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
}

// Why the window's fields cannot be found, or nothing once they are in `fields`.
std::optional<std::string> read_window_fields(const tendril::PlatformAdapter& adapter,
                                              const CgWindow& window,
                                              const std::vector<tendril::WindowRecord>& owners,
                                              std::uint64_t budget_ms,
                                              std::vector<ScreenRect>& fields) {
  if (!window.id) return std::string("the window server gives the window no number");
  const auto owner = std::find_if(owners.begin(), owners.end(), [&](const auto& r) {
    return r.id == *window.id && r.pid == window.owner_pid;
  });
  if (owner == owners.end() || !owner->process_instance || owner->process_instance->empty())
    return std::string("its owner is not one known process");
  if (budget_ms == 0) return std::string("the observation's time for reading windows ran out");
  auto deadline = bridge_deadline(std::min(budget_ms, kWindowTreeMs));
  if (!deadline) return deadline.error().message();
  tendril::TreeLimits limits;
  limits.deadline = *deadline;
  limits.max_nodes = kWindowTreeMaxNodes;
  tendril::ObservationRequest request;
  request.scope = tendril::kWindowScope;
  request.surface = tendril::SurfaceKind::Window;
  request.target = *owner;
  auto raw = adapter.observe_target(request, limits);
  if (!raw) return describe_automation_error(raw.error());
  if (!raw->complete) {
    return fmt::format("its tree was not read whole within {} nodes and {} ms", kWindowTreeMaxNodes,
                       kWindowTreeMs);
  }
  std::vector<ScreenRect> found;
  if (auto why = collect_fields(raw->roots, frame_of(window), found)) return why;
  fields.insert(fields.end(), found.begin(), found.end());
  return std::nullopt;
}

// The surface's point under a pixel of the screenshot.
std::pair<double, double> to_points(double x, double y, const EncodedScreenshot& shot) {
  const double factor = shot.surface.width / shot.width;
  return {shot.surface.x + x * factor, shot.surface.y + y * factor};
}

const ScreenWindow* frontmost_at(const ScreenSecrets& secrets, double x, double y) {
  for (const auto& w : secrets.windows) {
    if (contains(frame_of(w.window), x, y)) return &w;
  }
  return nullptr;
}

}  // namespace

bool ScreenSecrets::any_withheld() const {
  return std::any_of(windows.begin(), windows.end(),
                     [](const ScreenWindow& w) { return w.withheld.has_value(); });
}

ScreenSecrets read_screen_secrets(const tendril::PlatformAdapter& adapter,
                                  const std::vector<CgWindow>& windows,
                                  const CaptureSurface& surface) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kScreenSecretsMs);
  const ScreenRect area = surface_rect(surface);
  ScreenSecrets out;
  for (const auto& w : windows) {
    if (w.is_on_screen && meets(frame_of(w), area)) out.windows.push_back({w, std::nullopt});
  }
  if (out.windows.empty()) return out;
  std::vector<tendril::WindowRecord> owners;
  std::optional<std::string> unlisted;
  if (auto d = bridge_deadline(std::min(ms_left(until), kWindowTreeMs)); !d) {
    unlisted = d.error().message();
  } else if (auto listed = adapter.list_windows(tendril::WindowQuery{}, *d); !listed) {
    unlisted = describe_automation_error(listed.error());
  } else {
    owners = std::move(*listed);
  }
  for (auto& w : out.windows) {
    w.withheld = unlisted
                     ? unlisted
                     : read_window_fields(adapter, w.window, owners, ms_left(until), out.fields);
  }
  return out;
}

ScreenSecrets read_screen_secrets(const CaptureSurface& surface) {
  const auto windows = on_screen_cg_windows(list_cg_windows());
  auto engine = accessibility_engine();
  if (engine) return read_screen_secrets(**engine, windows, surface);
  ScreenSecrets out;
  const ScreenRect area = surface_rect(surface);
  for (const auto& w : windows) {
    if (meets(frame_of(w), area)) out.windows.push_back({w, engine.error().message()});
  }
  return out;
}

bool shows_withheld_window(const json& element, const ScreenSecrets& secrets,
                           const EncodedScreenshot& shot) {
  if (!secrets.any_withheld()) return false;
  const auto bounds = element.find("bounds");
  if (bounds == element.end() || !bounds->is_object() || !(shot.width > 0)) return true;
  const auto number = [&](const char* key) -> std::optional<double> {
    const auto it = bounds->find(key);
    if (it == bounds->end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  const auto x = number("x"), y = number("y"), w = number("width"), h = number("height");
  if (!x || !y || !w || !h) return true;
  const double right = *x + std::max(*w, 0.0), bottom = *y + std::max(*h, 0.0);
  const std::pair<double, double> samples[] = {
      {(*x + right) / 2, (*y + bottom) / 2}, {*x, *y}, {right, *y}, {*x, bottom}, {right, bottom}};
  for (const auto& [px, py] : samples) {
    const auto [sx, sy] = to_points(px, py, shot);
    const ScreenWindow* top = frontmost_at(secrets, sx, sy);
    if (top && top->withheld) return true;
  }
  return false;
}

json without_withheld_text(const json& elements, const ScreenSecrets& secrets,
                           const EncodedScreenshot& shot) {
  json out = json::array();
  if (!elements.is_array()) return out;
  for (const auto& e : elements) {
    if (!shows_withheld_window(e, secrets, shot)) out.push_back(e);
  }
  return out;
}

json withheld_windows_json(const ScreenSecrets& secrets) {
  json out = json::array();
  for (const auto& w : secrets.windows) {
    if (!w.withheld) continue;
    out.push_back({{"windowId", w.window.id ? json(*w.window.id) : json(nullptr)},
                   {"ownerName", w.window.owner_name},
                   {"pid", w.window.owner_pid},
                   {"reason", *w.withheld}});
  }
  return out;
}

pelto::async::Task<NodeResult<RedactedScreen>> redact_screen_rects(EncodedScreenshot shot,
                                                                   std::vector<ScreenRect> rects) {
  auto reading = run_cu_task(
      [surface = shot.surface] { return NodeResult<ScreenSecrets>(read_screen_secrets(surface)); });
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(read.error());
  if (!read->fields.empty() && !(shot.surface.width > 0))
    co_return std::unexpected(unplaceable_secure_field());
  for (const ScreenRect& field : read->fields) {
    const ScreenRect px = to_screenshot_pixels(field, shot);
    if (px.left < px.right && px.top < px.bottom) rects.push_back(px);
  }
  if (read->any_withheld()) {
    pelto::log::get("computer_use/redaction")
        ->debug("[cu] recognised text withheld in {}", withheld_windows_json(*read).dump());
  }
  auto redacting = redact_rects(std::move(shot), std::move(rects));
  auto redacted = co_await std::move(redacting);
  if (!redacted) co_return std::unexpected(redacted.error());
  co_return RedactedScreen{std::move(*redacted), std::move(*read)};
}

pelto::async::Task<NodeResult<RedactedScreen>> failed_screen_redaction(NodeError error) {
  co_return std::unexpected(std::move(error));
}

}  // namespace pelto::node_runtime::computer_use
