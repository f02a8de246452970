#pragma once
// Text recognition of observation screenshots: every line the recogniser reads becomes a text
// element in the screenshot's pixels, and a small process-wide cache keyed by the
// screenshot's hash spares recognising one image twice (an observation and the find that
// follows it often share it). A failure leaves the reading to the gateway, as its message
// says; nothing is retried here.

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/async/task.hpp"
#include "node_runtime/node_error.hpp"
#include "platform/desktop/faces/text_recognition.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::string_view kOcrSource = "macos-vision";
inline constexpr std::string_view kOcrFailed =
    "macos vision OCR failed; falling back to gateway VLM";
// What the observe and find commands ask of a line.
inline constexpr float kMinOcrConfidence = 0.4f;
inline constexpr std::size_t kOcrCacheEntries = 8;

struct OcrRequest {
  std::string image;                      // the encoded screenshot
  std::string media_type = "image/jpeg";  // carried, not read
  double scale_factor = 1;                // carried, not read
  double width = 0, height = 0;           // displayed pixels; bounds only when both are above 0
  float min_confidence = kMinOcrConfidence;
};

struct OcrOutput {
  nlohmann::json elements = nlohmann::json::array();
  std::string source;
  bool operator==(const OcrOutput&) const = default;
};
// A failure is its message.
using OcrResult = std::expected<OcrOutput, std::string>;

// Blocking: the request recognised by `recognizer`, each kept line an element
// {id "ocr:N", source "ocr", role "text", label, value, enabled, actions, confidence, bounds}.
OcrResult vision_ocr(const OcrRequest& request, desktop::TextRecognizer& recognizer);

// At most `capacity` values by exact key, the oldest first. The lock is held only to look up
// or insert; an exception thrown while it is held leaves the entries as they were.
template <class V>
class RecentCache {
 public:
  explicit RecentCache(std::size_t capacity = kOcrCacheEntries) : capacity_(capacity) {}

  std::optional<V> find(std::string_view key) const {
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : entries_) {
      if (k == key) return v;
    }
    return std::nullopt;
  }

  // Keeps an entry that is already there; past the capacity the oldest goes.
  void insert(std::string key, const V& value) {
    std::pair<std::string, V> entry(std::move(key), value);
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (e.first == entry.first) return;
    }
    entries_.push_back(std::move(entry));
    if (entries_.size() > capacity_) entries_.pop_front();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::deque<std::pair<std::string, V>> entries_;
};

using OcrCache = RecentCache<OcrOutput>;

// The cache and the recogniser a recognition goes through.
struct OcrServices {
  std::shared_ptr<OcrCache> cache;
  std::shared_ptr<desktop::TextRecognizer> recognizer;
};
// The process's cache, with the recogniser the domain was given.
OcrServices ocr_services(std::shared_ptr<desktop::TextRecognizer> recognizer);

// Blocking: a cached result for the key, else the recognition, cached when it succeeds;
// without a key the cache is not touched. A cache that throws is passed by.
OcrResult ocr_with_cache_blocking(const std::optional<std::string>& key, const OcrRequest& request,
                                  OcrCache& cache, desktop::TextRecognizer& recognizer);

// The same, with the recognition as one task of the blocking pool, so a recognition of
// seconds never holds a runtime thread (a cache hit is answered at once); a task that fails
// is the join error, and without a recogniser nothing is recognised.
pelto::async::Task<NodeResult<OcrResult>> ocr_with_cache(std::optional<std::string> key,
                                                         OcrRequest request, OcrServices services);

}  // namespace pelto::node_runtime::computer_use
