#include "node_runtime/domains/computer_use/observe/ocr.hpp"

#include <cmath>

#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/blocking_task.hpp"

namespace pelto::node_runtime::computer_use {

namespace {

const desktop::RecognizeTextRequest& text_request() {
  static const desktop::RecognizeTextRequest request{
      desktop::RecognitionLevel::Accurate, true, {"zh-Hans", "zh-Hant", "en-US"}};
  return request;
}

nlohmann::json text_element(std::size_t position, const desktop::TextObservation& observation,
                            const desktop::RecognizedText& top, const OcrRequest& request) {
  nlohmann::json element = {{"id", "ocr:" + std::to_string(position)},
                            {"source", "ocr"},
                            {"role", "text"},
                            {"label", top.string},
                            {"value", top.string},
                            {"enabled", true},
                            {"actions", nlohmann::json::array()}};
  element["confidence"] =
      std::isfinite(top.confidence) ? nlohmann::json(top.confidence) : nlohmann::json();
  if (request.width > 0 && request.height > 0) {
    // The box is normalised with its origin at the bottom left; the screenshot's is the top.
    const auto& b = observation.bounding_box;
    element["bounds"] = {{"x", request.width * b.x},
                         {"y", request.height * (1 - b.y - b.height)},
                         {"width", request.width * b.width},
                         {"height", std::max(request.height * b.height, 0.0)}};
  }
  return element;
}

}  // namespace

OcrResult vision_ocr(const OcrRequest& request, desktop::TextRecognizer& recognizer) {
  const desktop::ImageRequestHandler handler(request.image, recognizer);
  auto observations = handler.perform(text_request());
  if (!observations) {
    pelto::log::get("computer_use/ocr")
        ->warn("[ocr/macos] Vision performRequests failed: {}", observations.error().message);
    return std::unexpected(std::string(kOcrFailed));
  }
  OcrOutput out;
  out.source = kOcrSource;
  // Every observation takes a position, so a dropped line leaves a gap in the ids.
  for (std::size_t position = 0; position < observations->size(); ++position) {
    const desktop::TextObservation& observation = (*observations)[position];
    const auto top = observation.top_candidates(1);
    if (top.empty() || top.front().confidence < request.min_confidence) continue;
    if (encoding::trim_unicode_white_space(top.front().string).empty()) continue;
    out.elements.push_back(text_element(position, observation, top.front(), request));
  }
  return out;
}

OcrServices ocr_services(std::shared_ptr<desktop::TextRecognizer> recognizer) {
  static const std::shared_ptr<OcrCache> cache = std::make_shared<OcrCache>();
  return {cache, std::move(recognizer)};
}

OcrResult ocr_with_cache_blocking(const std::optional<std::string>& key, const OcrRequest& request,
                                  OcrCache& cache, desktop::TextRecognizer& recognizer) {
  if (!key) return vision_ocr(request, recognizer);
  try {
    if (auto hit = cache.find(*key)) return std::move(*hit);
  } catch (const std::exception&) {
    // A cache that cannot answer is passed by; the recognition still runs.
  }
  OcrResult result = vision_ocr(request, recognizer);
  if (result) {
    try {
      cache.insert(*key, *result);
    } catch (const std::exception&) {
    }
  }
  return result;
}

pelto::async::Task<NodeResult<OcrResult>> ocr_with_cache(std::optional<std::string> key,
                                                         OcrRequest request, OcrServices services) {
  if (!services.recognizer) {
    co_return NodeResult<OcrResult>(std::in_place, std::unexpect,
                                    "no text recognizer on this host");
  }
  // A hit needs no blocking work: it is a copy made under the cache's short lock.
  if (key) {
    try {
      if (auto hit = services.cache->find(*key)) {
        co_return NodeResult<OcrResult>(std::in_place, std::move(*hit));
      }
    } catch (const std::exception&) {
    }
  }
  auto op = run_cu_task(
      [key = std::move(key), request = std::move(request), services = std::move(services)] {
        return NodeResult<OcrResult>(
            std::in_place,
            ocr_with_cache_blocking(key, request, *services.cache, *services.recognizer));
      });
  co_return co_await std::move(op);
}

}  // namespace pelto::node_runtime::computer_use
