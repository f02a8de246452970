#include "node_runtime/domains/computer_use/commands/find.hpp"

#include <algorithm>
#include <chrono>

#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/accessibility/ax_element.hpp"
#include "node_runtime/domains/computer_use/commands/observe.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/ax_candidates.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/ax_source.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/orchestrator.hpp"
#include "node_runtime/domains/computer_use/observe/ocr.hpp"
#include "node_runtime/domains/computer_use/observe/redaction.hpp"
#include "node_runtime/domains/computer_use/observe/surface_capture.hpp"
#include "node_runtime/domains/computer_use/observe/target.hpp"
#include "node_runtime/invoke/method_params.hpp"

namespace pelto::node_runtime::computer_use {

namespace {

using nlohmann::json;
namespace async = pelto::async;

constexpr std::string_view kNoMatch =
    "no accessibility or OCR match; try observe with includeScreenshot for a visual grounding "
    "pass";

// The trimmed text of `key`, else of `fallback` when `key` is absent altogether.
std::optional<std::string> text_or(const MethodParams& p, const char* key, const char* fallback) {
  const char* name = fallback != nullptr && p.member(key) == nullptr ? fallback : key;
  return p.trimmed_text(name);
}

json answer(json candidates, const char* ambiguous_reason) {
  const std::size_t n = candidates.size();
  return {{"found", n > 0},
          {"candidates", std::move(candidates)},
          {"ambiguous", n > 1},
          {"reason", n > 1 ? ambiguous_reason : ""}};
}

json records_of(const std::vector<GroundingCandidate>& found) {
  json out = json::array();
  for (const auto& c : found)
    out.push_back({{"element", c.element}, {"confidence", c.score}, {"match", c.match}});
  return out;
}

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The query among the texts recognised on a screenshot of the main screen, when any matches.
async::Task<NodeResult<std::optional<json>>> find_on_screen(
    std::shared_ptr<CuDomain> domain, std::string query, std::size_t max_results,
    std::shared_ptr<const GroundingObservation> observation) {
  // Blanked as every screenshot is, so recognition never reads a secure field's text, and
  // never a candidate from a window whose fields could not be found.
  auto capturing = capture_redacted_surface(domain, "screen", 1'150'000, 1'280,
                                            kDefaultScreenshotQuality, observation->nodes);
  auto redacted = co_await std::move(capturing);
  if (!redacted) co_return std::unexpected(redacted.error());
  const EncodedScreenshot& shot = redacted->shot;
  OcrRequest request;
  request.image = shot.jpeg;
  request.scale_factor = shot.scale;
  request.width = shot.width;
  request.height = shot.height;
  auto recognising = ocr_with_cache(screenshot_hash(shot.jpeg), std::move(request),
                                    ocr_services(domain->recognizer));
  auto recognised = co_await std::move(recognising);
  if (!recognised || !*recognised) co_return std::nullopt;
  auto found =
      ocr_text_candidates(without_withheld_text((*recognised)->elements, redacted->secrets, shot),
                          encoding::ascii_lower(query), max_results);
  if (found.empty()) co_return std::nullopt;
  co_return answer(json(std::move(found)), "multiple OCR text matches; narrow query");
}

}  // namespace

NodeResult<FindRequest> read_find_request(const MethodParams& p) {
  FindRequest f;
  f.element_key = text_or(p, "elementId", "elementPath");
  f.query = text_or(p, "query", "title");
  f.role = p.trimmed_text("role");
  f.value = p.trimmed_text("value");
  const json* pid = p.member("pid");
  if (pid == nullptr) pid = p.member("appPid");
  if (pid != nullptr) f.pid = pid_number(*pid);
  f.max_results =
      static_cast<std::size_t>(std::min<std::uint64_t>(p.count("maxResults", 10), kMaxFindResults));
  f.scope = scope_key(p);
  return f;
}

FindRequest find_text(std::string_view query, const std::optional<std::string>& role) {
  // Read as a request of its own would be, so its texts count as a caller's do.
  const json asked = {{"query", query}, {"role", role ? json(*role) : json()}, {"maxResults", 3}};
  return *read_find_request(MethodParams(asked));
}

async::Task<NodeResult<json>> cu_find(std::shared_ptr<CuDomain> domain, FindRequest f) {
  if (!f.element_key && !f.query && !f.role && !f.value)
    co_return std::unexpected(NodeError::validation_failed(std::string(kFindNeedsTerms)));
  auto log = pelto::log::get("computer_use/find");
  auto grounding =
      domain->grounding ? domain->grounding : build_grounding_orchestrator(domain->clock);

  GroundingQuery query;
  query.scope_key = f.scope;
  query.pid = f.pid;
  query.max_elements = 5'000;
  query.max_depth = 30;
  auto observing = grounding_observe(grounding, query);
  auto observed = co_await std::move(observing);
  if (!observed) co_return std::unexpected(observed.error());
  const auto observation = observed->observation;

  if (f.element_key) {
    GroundingLocator by_key;
    by_key.element_ref = f.element_key;
    by_key.max_results = f.max_results;
    by_key.by_identifier = true;
    auto locating = grounding_locate(grounding, by_key, observation);
    auto located = co_await std::move(locating);
    if (!located) co_return std::unexpected(located.error());
    json candidates = records_of(*located);
    if (candidates.empty())
      candidates = find_candidates_by_id(observation->elements, *f.element_key, f.max_results);
    co_return answer(std::move(candidates), "multiple candidates matched element id/path");
  }

  constexpr const char* kNarrow = "multiple candidates matched; narrow query or role";
  GroundingLocator by_query;
  by_query.label = f.query;
  by_query.role = f.role;
  by_query.value = f.value;
  by_query.max_results = f.max_results;
  auto start = std::chrono::steady_clock::now();
  auto locating = grounding_locate(grounding, by_query, observation);
  auto located = co_await std::move(locating);
  if (!located) co_return std::unexpected(located.error());
  log->info("[cu-timing] find: grounding.locate={}ms hits={}", ms_since(start), located->size());
  if (!located->empty()) co_return answer(records_of(*located), kNarrow);

  start = std::chrono::steady_clock::now();
  auto searching = gui_capture_task({f.query, f.role, f.value}, f.pid);
  auto searched = co_await std::move(searching);
  if (!searched) co_return std::unexpected(searched.error());
  std::vector<json> hits;
  for (const auto& node : *searched) {
    if (hits.size() >= f.max_results) break;
    ax_node_candidates(node, hits, f.max_results);
  }
  log->info("[cu-timing] find: AX fallback (create_gui+find_element)={}ms results={}",
            ms_since(start), hits.size());
  if (!hits.empty()) co_return answer(grounding_candidates_json(hits), kNarrow);

  if (f.query) {
    auto reading = find_on_screen(domain, *f.query, f.max_results, observation);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(read.error());
    if (*read) co_return std::move(**read);
  }
  co_return json{
      {"found", false}, {"candidates", json::array()}, {"ambiguous", false}, {"reason", kNoMatch}};
}

}  // namespace pelto::node_runtime::computer_use
