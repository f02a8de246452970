#pragma once
// Recognition of speech segments by the service: one POST per segment with the PCM in
// Base64 and the avatars' wake names, the reply read into a transcript and an optional
// match, every failure reduced to one of five kinds. The worker thread takes segments from
// the capture's queue one at a time and reports each outcome.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voice_wake/engine/capture.hpp"

namespace pelto::voice_wake {

struct WakeCandidate {
  std::string avatar_id;
  std::vector<std::string> names;
};

struct WakeMatch {
  std::string avatar_id;
  std::string matched_name;
  std::string command;
  bool operator==(const WakeMatch&) const = default;
};

struct RecognizeReply {
  std::string text;
  std::optional<WakeMatch> match;
  bool operator==(const RecognizeReply&) const = default;
};

// "network", "unauthorized", "rate-limited", "not-configured", "server-error".
using RecognizeResult = std::expected<RecognizeReply, std::string>;

struct RecognizeClient {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{10'000};
  bool bypass_proxy = false;  // no proxy at all, the system's included
};

// 10 s to connect and 10 s in all; every proxy off when `is_private_host` says the URL's
// host is on this computer or the local network (the application's rule).
RecognizeClient build_recognize_client(
    std::string_view url, const std::function<bool(std::string_view)>& is_private_host);

nlohmann::json recognize_request_body(std::string_view pcm,
                                      const std::vector<WakeCandidate>& candidates);
// The reply of a 2xx response; an error text when the body is not JSON.
std::expected<RecognizeReply, std::string> parse_recognize_reply(std::string_view body);

RecognizeResult post_recognize_request(const RecognizeClient& client, const std::string& url,
                                       const std::string& token, const nlohmann::json& body);

// What the worker needs and whom it tells.
struct RecognizeInputs {
  std::string url;
  std::string token;
  RecognizeClient client;
  std::shared_ptr<std::mutex> candidates_mu;
  std::shared_ptr<std::vector<WakeCandidate>> candidates;
  // Each finished request (not after stop), with the segment's end.
  std::function<void(const RecognizeResult&, clock::Nanos ended_at)> outcome;
  // A poll that found no segment, and the worker's end.
  std::function<void()> idle;
  std::function<void()> finished;
};

// The body of the thread "voice-wake-recognize".
void voice_recognize_worker(std::shared_ptr<CaptureShared> shared, RecognizeInputs inputs);

}  // namespace pelto::voice_wake
