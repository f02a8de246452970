#include "node_runtime/domains/computer_use/commands/observe.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"
#include "node_runtime/domains/computer_use/apps/waits.hpp"
#include "node_runtime/domains/computer_use/blocking_task.hpp"
#include "node_runtime/domains/computer_use/commands/verify.hpp"
#include "node_runtime/domains/computer_use/observe/annotation.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/orchestrator.hpp"
#include "node_runtime/domains/computer_use/observe/ocr.hpp"
#include "node_runtime/domains/computer_use/observe/redaction.hpp"
#include "node_runtime/domains/computer_use/observe/surface_capture.hpp"
#include "node_runtime/domains/computer_use/observe/target.hpp"
#include "node_runtime/platform/node_platform.hpp"

namespace pelto::node_runtime::computer_use {

namespace {

using nlohmann::json;
namespace async = pelto::async;

constexpr std::string_view kLog = "computer_use/observe";

json text_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// A member that is a text, else null.
json text_member(const json& element, const char* key) {
  const auto it = element.find(key);
  return it != element.end() && it->is_string() ? *it : json(nullptr);
}

bool is_accessibility(const json& element) {
  const auto it = element.find("source");
  return it != element.end() && it->is_string() &&
         it->get_ref<const std::string&>() == "accessibility";
}

bool on_menubar(const json& element) {
  const auto it = element.find("_surface");
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == "menubar";
}

json screenshot_record(const EncodedScreenshot& shot, const std::string& hash, double origin_x,
                       double origin_y) {
  return {{"base64", encoding::base64_encode(shot.jpeg)},
          {"width", shot.width},
          {"height", shot.height},
          {"displayedWidth", shot.width},
          {"displayedHeight", shot.height},
          {"originalWidth", shot.source_width},
          {"originalHeight", shot.source_height},
          {"scaleFactor", number_or_null(shot.scale)},
          {"origin", {{"x", origin_x}, {"y", origin_y}}},
          {"format", "jpeg"},
          {"hash", hash}};
}

json set_of_marks(const std::vector<json>& elements, bool wanted) {
  json marks = json::array();
  if (wanted) {
    const std::size_t n = std::min(elements.size(), kMaxMarks);
    for (std::size_t i = 0; i < n; ++i) {
      const json& e = elements[i];
      const auto bounds = e.find("bounds");
      marks.push_back({{"mark", i + 1},
                       {"elementId", text_member(e, "id")},
                       {"label", text_member(e, "label")},
                       {"role", text_member(e, "role")},
                       {"source", text_member(e, "source")},
                       {"interactable", is_interactable(e)},
                       {"bounds", bounds != e.end() ? *bounds : json(nullptr)}});
    }
  }
  const bool available = !marks.empty();
  return {{"available", available}, {"markCount", marks.size()}, {"marks", std::move(marks)}};
}

json window_records(const std::vector<CgWindow>& windows) {
  json out = json::array();
  for (const auto& w : windows) {
    out.push_back(
        {{"id", text_or_null(w.id)},
         {"title", w.title},
         {"ownerName", w.owner_name},
         {"pid", w.owner_pid},
         {"bounds", {{"left", w.left}, {"top", w.top}, {"right", w.right}, {"bottom", w.bottom}}},
         {"isOnScreen", w.is_on_screen},
         {"layer", w.layer}});
  }
  return out;
}

json unavailable_ocr(bool requested, std::string reason) {
  return {{"available", false},
          {"requested", requested},
          {"source", "unavailable"},
          {"elements", json::array()},
          {"reason", std::move(reason)}};
}

const json kNoFrontmost = {{"app", nullptr}, {"bundleId", nullptr}, {"pid", nullptr}};

// Which grounding read an observation makes: at all, keeping its elements, without the window
// hints. A named application that is not running still has the front window read, so that
// its secure fields can be blanked, but none of its elements is returned.
struct ReadPlan {
  bool read = false, keep = false, unfiltered = false;
};
ReadPlan read_plan(bool pid_resolved, bool app_named, bool ui_tree, bool screenshot_wanted) {
  if (pid_resolved || !app_named) return {ui_tree || screenshot_wanted, ui_tree, false};
  return {screenshot_wanted, false, screenshot_wanted};
}

GroundingQuery grounding_query(const TargetRead& read, std::optional<std::int32_t> pid,
                               bool unfiltered, std::uint32_t long_edge, std::uint64_t pixels) {
  GroundingQuery q;
  q.scope_key = read.scope;
  if (!unfiltered) q.hints = read.hints;
  q.pid = pid;
  q.max_elements = read.max_elements;
  q.max_total_pixels = pixels;
  q.max_depth = read.max_depth;
  q.max_long_edge = long_edge;
  return q;
}

std::shared_ptr<const GroundingOrchestrator> grounding_of(const CuDomain& domain) {
  return domain.grounding ? domain.grounding : build_grounding_orchestrator(domain.clock);
}

}  // namespace

bool is_interactable(const json& element) {
  if (const auto actions = element.find("actions");
      actions != element.end() && actions->is_array() && !actions->empty())
    return true;
  const auto role = element.find("role");
  if (role == element.end() || !role->is_string()) return false;
  const std::string lower = encoding::ascii_lower(role->get_ref<const std::string&>());
  static constexpr std::array<std::string_view, 16> kControls = {
      "button",      "link",   "menuitem",   "menubaritem", "checkbox", "radio",
      "popup",       "tab",    "cell",       "textfield",   "textarea", "combobox",
      "searchfield", "slider", "disclosure", "segment"};
  return std::any_of(kControls.begin(), kControls.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t seconds =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(ms).count());
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  const auto millis = ((ms.count() % 1000) + 1000) % 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

NodeResult<ObservationRequest> read_observation_request(const MethodParams& p) {
  ObservationRequest o;
  o.include_screenshot = p.flag("includeScreenshot", true);
  o.include_ui_tree = p.flag("includeUiTree", true);
  o.include_ocr = p.flag("includeOcr", true);
  o.ocr_forced = p.flag("includeOcr", false);
  o.include_annotated = p.flag("includeAnnotated", true);
  o.include_som = p.flag("includeSoM", false);
  o.screenshot_mode = p.text("screenshotMode").value_or(o.include_screenshot ? "always" : "never");
  o.max_long_edge = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(p.count("maxLongEdge", 1'280), 320, 1'568));
  o.max_total_pixels =
      std::clamp<std::uint64_t>(p.count("maxTotalPixels", 1'150'000), 160'000, 4'000'000);
  o.quality = screenshot_quality(p);
  o.target = p.text("target").value_or("frontmost");
  o.display_index = p.count("displayIndex", 0);
  o.read = read_target_read(p);
  o.delay_ms = pre_capture_delay_ms(p);
  o.source = capture_source(p);
  o.app = p.text("app");
  o.window_id = p.text("windowId");
  o.window_title = p.text("windowTitle");
  return o;
}

namespace {

// An observation's screenshot taken again with its source, limits and redaction.
async::Task<NodeResult<EncodedScreenshot>> recapture_observation(
    std::shared_ptr<CuDomain> domain, std::string target, ObservationRequest o,
    std::shared_ptr<const std::vector<AxElement>> nodes) {
  auto capturing = capture_redacted_surface(std::move(domain), std::move(target),
                                            o.max_total_pixels, o.max_long_edge, o.quality, *nodes);
  auto redacted = co_await std::move(capturing);
  if (!redacted) co_return std::unexpected(redacted.error());
  co_return std::move(redacted->shot);
}

}  // namespace

namespace {

using Domain = std::shared_ptr<CuDomain>;

// What the observation's tree read found, and what of it the observation keeps.
struct TreeRead {
  std::shared_ptr<const GroundingObservation> tree = std::make_shared<const GroundingObservation>();
  bool keep = false, available = false, truncated = false, timed_out = false;
  const std::vector<json>& elements() const {
    static const std::vector<json> kNone;
    return keep ? tree->elements : kNone;
  }
};

async::Task<NodeResult<TreeRead>> read_tree(Domain domain, const ObservationRequest& o,
                                            std::optional<std::int32_t> pid, ReadPlan plan) {
  TreeRead out;
  out.keep = plan.keep;
  if (!plan.read) co_return out;
  auto observing = grounding_observe(
      grounding_of(*domain),
      grounding_query(o.read, pid, plan.unfiltered, o.max_long_edge, o.max_total_pixels));
  auto observed = co_await std::move(observing);
  if (!observed) co_return std::unexpected(observed.error());
  out.tree = observed->observation;
  if (plan.keep) {
    out.available = observed->available;
    out.truncated = out.tree->truncated;
    out.timed_out = out.tree->timed_out;
  }
  co_return out;
}

// The observation's screenshot with what it shows of the other windows, remembered so that
// verification can take it again as it was taken.
struct ObservedShot {
  std::optional<EncodedScreenshot> shot;
  ScreenSecrets secrets;
  std::string hash;
  json record = nullptr;
};

async::Task<NodeResult<ObservedShot>> take_screenshot(
    Domain domain, const ObservationRequest& o, std::shared_ptr<const GroundingObservation> tree) {
  const CaptureSource& source = o.source;
  auto capturing = capture_redacted_surface(domain, source.source, o.max_total_pixels,
                                            o.max_long_edge, o.quality, tree->nodes);
  auto redacted = co_await std::move(capturing);
  if (!redacted) co_return std::unexpected(redacted.error());
  ObservedShot out;
  out.shot = std::move(redacted->shot);
  out.secrets = std::move(redacted->secrets);
  out.hash = screenshot_hash(out.shot->jpeg);
  out.record = screenshot_record(*out.shot, out.hash, source.origin_x, source.origin_y);
  // Verification takes it again as it was taken: this surface at these limits, the same
  // fields blanked.
  auto nodes = std::make_shared<const std::decay_t<decltype(tree->nodes)>>(tree->nodes);
  screenshot_records(*domain).remember(
      out.hash, [target = source.source, o, nodes](std::shared_ptr<CuDomain> d) {
        return recapture_observation(std::move(d), target, o, nodes);
      });
  co_return out;
}

// The screenshot with the elements outlined and numbered; null when none was drawn.
async::Task<NodeResult<json>> annotated_copy(const EncodedScreenshot& shot,
                                             const std::vector<json>& elements, double scale) {
  auto drawing =
      annotate_screenshot_task(shot.jpeg, json(elements), annotation_placement(shot, scale));
  auto drawn = co_await std::move(drawing);
  if (!drawn) co_return std::unexpected(drawn.error());
  if (drawn->element_count == 0) co_return json(nullptr);
  co_return json{{"base64", encoding::base64_encode(drawn->jpeg)},
                 {"mimeType", drawn->media_type},
                 {"elementCount", drawn->element_count}};
}

// The text recognised on the screenshot, or why there is none.
struct Recognised {
  json ocr;
  bool done = false;
};

async::Task<Recognised> recognise_text(std::shared_ptr<CuDomain> domain,
                                       const ObservationRequest& o, bool rich,
                                       const ObservedShot& observed) {
  if (!o.include_ocr) co_return Recognised{unavailable_ocr(false, "includeOcr=false; OCR skipped")};
  if (!(o.include_som || o.ocr_forced || !rich)) {
    co_return Recognised{unavailable_ocr(
        true, "AX tree already rich; native OCR skipped (set includeOcr=true to force)")};
  }
  if (!observed.shot) {
    co_return Recognised{unavailable_ocr(true, "screenshot was not captured; cannot run OCR")};
  }
  const EncodedScreenshot& shot = *observed.shot;
  OcrRequest request;
  request.image = shot.jpeg;
  request.scale_factor = shot.scale;
  request.width = shot.width;
  request.height = shot.height;
  auto recognising =
      ocr_with_cache(observed.hash, std::move(request), ocr_services(domain->recognizer));
  auto recognised = co_await std::move(recognising);
  if (!recognised) co_return Recognised{unavailable_ocr(true, recognised.error().message())};
  if (!*recognised) co_return Recognised{unavailable_ocr(true, recognised->error())};
  co_return Recognised{
      {{"available", true},
       {"requested", true},
       {"source", (*recognised)->source},
       {"elements", without_withheld_text((*recognised)->elements, observed.secrets, shot)},
       {"withheld", withheld_windows_json(observed.secrets)}},
      true};
}

// The frontmost application when the observation is of the front and names none.
async::Task<json> frontmost_of(const ObservationRequest& o, bool app_named) {
  if (o.target != "frontmost" || app_named) co_return kNoFrontmost;
  auto looking = spawn_frontmost_lookup();
  auto front = co_await std::move(looking);
  if (front && front->is_object()) co_return std::move(*front);
  co_return kNoFrontmost;
}

// What an observation found, for its answer.
struct Observed {
  std::optional<std::int32_t> pid;
  TreeRead read;
  std::size_t ax_count = 0, content_count = 0;
  bool rich = false;
  ObservedShot screenshot;
  json annotated = nullptr;
  json windows;
  Recognised ocr;
  json frontmost;
};

json detection_json(const ObservationRequest& o, const Observed& seen) {
  const bool captured = seen.screenshot.shot.has_value();
  const bool available = seen.read.available;
  return {{"accessibilityAvailable", available},
          {"ocrAvailable", seen.ocr.done},
          {"source", captured && seen.ocr.done ? "accessibility+screenshot+ocr"
                     : captured                ? "accessibility+screenshot"
                                               : "accessibility"},
          {"screenshotMode", o.screenshot_mode},
          {"screenshotCaptured", captured},
          {"axElementCount", seen.ax_count},
          {"axContentElementCount", seen.content_count},
          {"axSufficient", seen.rich},
          {"truncated", seen.read.truncated},
          {"timedOut", seen.read.timed_out},
          {"confidence", available ? 0.92 : 0.45}};
}

json observation_json(const CuDomain& domain, const ObservationRequest& o,
                      const std::string& node_id, Observed seen) {
  const auto& shot = seen.screenshot.shot;
  const bool captured = shot.has_value();
  const bool available = seen.read.available;
  const CaptureSource& source = o.source;
  const json focused_app =
      seen.frontmost.contains("app") ? seen.frontmost.at("app") : json(nullptr);
  json result = {
      {"observationId", "obs_" + encoding::uuid_v4()},
      {"target",
       {{"node", node_id},
        {"platform", domain.platform ? domain.platform->os_name() : std::string("darwin")},
        {"target", o.target},
        {"app", text_or_null(o.app)},
        {"pid", seen.pid ? json(*seen.pid) : json(nullptr)},
        {"windowId", text_or_null(o.window_id)},
        {"windowTitle", text_or_null(o.window_title)},
        {"displayIndex", o.display_index}}},
      {"screenshot", std::move(seen.screenshot.record)},
      {"annotatedScreenshot", std::move(seen.annotated)},
      {"som", set_of_marks(seen.read.elements(), o.include_som)},
      {"coordinateSpace",
       {{"name", "observation"},
        {"origin", {{"x", source.origin_x}, {"y", source.origin_y}}},
        {"scaleFactor", number_or_null(shot ? shot->scale : 1.0)}}},
      {"elements", seen.read.elements()},
      {"ocr", std::move(seen.ocr.ocr)},
      {"windows", std::move(seen.windows)},
      {"frontmost", seen.frontmost},
      {"detection", detection_json(o, seen)},
      {"verification",
       {{"screenshotHash", captured ? json(seen.screenshot.hash) : json(nullptr)},
        {"captureTimestamp", utc_timestamp(domain.wall_clock())},
        {"focusedApp", focused_app},
        {"focusedWindowTitle", nullptr}}},
      {"capabilities",
       {{"capture", captured},
        {"accessibility", available},
        {"ocr", seen.ocr.done},
        {"semanticAction", available},
        {"syntheticInput", true},
        {"windowControl", true}}}};
  json ui_elements = json::array();
  for (const auto& node : seen.read.tree->nodes) {
    if (seen.read.keep) ui_elements.push_back(ax_element_json(node));
  }
  result["uiTree"] = {{"available", available},
                      {"elements", std::move(ui_elements)},
                      {"truncated", seen.read.truncated}};
  return result;
}

}  // namespace

async::Task<NodeResult<json>> cu_observe(std::shared_ptr<CuDomain> domain, ObservationRequest o,
                                         std::string node_id) {
  auto log = pelto::log::get(kLog);
  Observed seen;
  auto resolving = resolve_target_pid(o.read.selector);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  seen.pid = *resolved;

  if (const auto delay = o.delay_ms; delay && *delay > 0) {
    log->info("[cu-timing] observe: pre-capture delay={}ms", *delay);
    auto sleep = domain->clock->sleep_for(std::chrono::milliseconds(*delay));
    co_await std::move(sleep);
  }
  const bool app_named = o.read.selector.app_named();
  const bool screenshot_wanted = o.include_screenshot && o.screenshot_mode != "never";
  const ReadPlan plan =
      read_plan(seen.pid.has_value(), app_named, o.include_ui_tree, screenshot_wanted);
  auto reading = read_tree(domain, o, seen.pid, plan);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(read.error());
  seen.read = std::move(*read);
  const std::vector<json>& elements = seen.read.elements();
  for (const auto& e : elements) {
    if (!is_accessibility(e)) continue;
    ++seen.ax_count;
    if (!on_menubar(e)) ++seen.content_count;
  }
  seen.rich = seen.read.available && seen.content_count >= kRichTreeElements;

  bool capture = screenshot_wanted;
  if (capture && o.screenshot_mode == "auto") {
    capture = !seen.rich || o.include_som || o.ocr_forced;
  }
  if (capture) {
    auto taking = take_screenshot(domain, o, seen.read.tree);
    auto taken = co_await std::move(taking);
    if (!taken) co_return std::unexpected(taken.error());
    seen.screenshot = std::move(*taken);
  }
  if ((o.include_annotated || o.include_som) && !elements.empty() && seen.screenshot.shot) {
    auto drawing = annotated_copy(*seen.screenshot.shot, elements, seen.read.tree->scale);
    auto drawn = co_await std::move(drawing);
    if (!drawn) co_return std::unexpected(drawn.error());
    seen.annotated = std::move(*drawn);
  }
  auto listing = run_cu_task([] { return NodeResult<std::vector<CgWindow>>(list_cg_windows()); });
  auto listed = co_await std::move(listing);
  seen.windows = window_records(listed ? *listed : std::vector<CgWindow>{});
  auto recognising = recognise_text(domain, o, seen.rich, seen.screenshot);
  seen.ocr = co_await std::move(recognising);
  auto looking = frontmost_of(o, app_named);
  seen.frontmost = co_await std::move(looking);
  co_return observation_json(*domain, o, node_id, std::move(seen));
}

async::Task<NodeResult<EncodedScreenshot>> capture_redacted_screen(std::shared_ptr<CuDomain> domain,
                                                                   TargetRead target,
                                                                   std::uint8_t quality) {
  auto resolving = resolve_target_pid(target.selector);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  const std::optional<std::int32_t> pid = *resolved;
  const bool unfiltered = !pid && target.selector.app_named();
  auto observing = grounding_observe(grounding_of(*domain),
                                     grounding_query(target, pid, unfiltered, 1'280, 1'150'000));
  auto observed = co_await std::move(observing);
  if (!observed) co_return std::unexpected(observed.error());
  auto capturing = capture_redacted_surface(std::move(domain), "screen", 1'150'000, 1'280, quality,
                                            observed->observation->nodes);
  auto redacted = co_await std::move(capturing);
  if (!redacted) co_return std::unexpected(redacted.error());
  co_return std::move(redacted->shot);
}

async::Task<NodeResult<RedactedScreen>> capture_redacted_surface(
    std::shared_ptr<CuDomain> domain, std::string target, std::uint64_t pixel_budget,
    std::uint32_t long_edge, std::uint8_t quality, const std::vector<AxElement>& nodes) {
  auto capturing =
      capture_surface(std::move(target), pixel_budget,
                      capture_faces(domain->platform, domain->displays), long_edge, quality);
  auto captured = co_await std::move(capturing);
  if (!captured) co_return std::unexpected(captured.error());
  auto redacting = redact_screen(std::move(*captured), nodes);
  co_return co_await std::move(redacting);
}

}  // namespace pelto::node_runtime::computer_use
