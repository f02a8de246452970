#include "voice_wake/engine/recognize.hpp"

#include <curl/curl.h>

#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"

namespace pelto::voice_wake {

namespace {

std::string trimmed(std::string_view text) {
  return std::string(pelto::encoding::trim_unicode_white_space(text));
}

std::optional<WakeMatch> read_match(const nlohmann::json& v) {
  if (v.is_array() && v.size() == 3 && v[0].is_string() && v[1].is_string() && v[2].is_string()) {
    return WakeMatch{v[0], v[1], v[2]};
  }
  if (!v.is_object()) return std::nullopt;
  const auto a = v.find("avatarId"), n = v.find("matchedName"), c = v.find("command");
  if (a == v.end() || n == v.end() || c == v.end() || !a->is_string() || !n->is_string() ||
      !c->is_string()) {
    return std::nullopt;
  }
  return WakeMatch{*a, *n, *c};
}

std::string reason_phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

RecognizeClient build_recognize_client(
    std::string_view url, const std::function<bool(std::string_view)>& is_private_host) {
  RecognizeClient client;
  client.bypass_proxy = is_private_host && is_private_host(url);
  return client;
}

nlohmann::json recognize_request_body(std::string_view pcm,
                                      const std::vector<WakeCandidate>& candidates) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : candidates) list.push_back({{"avatarId", c.avatar_id}, {"names", c.names}});
  return {{"audioBase64", pelto::encoding::base64_encode(pcm)},
          {"candidates", std::move(list)},
          {"format", "pcm"},
          {"sampleRate", 16000}};
}

std::expected<RecognizeReply, std::string> parse_recognize_reply(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("the body is not JSON");
  const nlohmann::json& payload = doc.is_object() && doc.contains("data") ? doc["data"] : doc;
  RecognizeReply reply;
  if (!payload.is_object()) return reply;
  if (auto t = payload.find("text"); t != payload.end() && t->is_string()) {
    reply.text = trimmed(t->get_ref<const std::string&>());
  }
  if (auto m = payload.find("match"); m != payload.end() && !m->is_null())
    reply.match = read_match(*m);
  return reply;
}

RecognizeResult post_recognize_request(const RecognizeClient& client, const std::string& url,
                                       const std::string& token, const nlohmann::json& body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("network");
  const std::string payload = body.dump();
  const std::string auth = "Authorization: Bearer " + token;
  curl_slist* raw_headers = curl_slist_append(nullptr, auth.c_str());
  raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers,
                                                                      curl_slist_free_all);
  std::string response;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(client.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
  // An empty proxy and "*" as no-proxy list switch off the configured and the environment's.
  if (client.bypass_proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  if (const CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
    pelto::log::get("voice_wake")
        ->warn("[voice_wake] recognize request failed: {}", curl_easy_strerror(rc));
    return std::unexpected("network");
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    pelto::log::get("voice_wake")
        ->warn("[voice_wake] recognize HTTP {} {}: {}", status, reason_phrase(status),
               trimmed(response));
    if (status == 401 || status == 403) return std::unexpected("unauthorized");
    if (status == 429) return std::unexpected("rate-limited");
    if (status == 503) return std::unexpected("not-configured");
    return std::unexpected("server-error");
  }
  auto reply = parse_recognize_reply(response);
  if (!reply) {
    pelto::log::get("voice_wake")
        ->warn("[voice_wake] recognize response unreadable: {}", reply.error());
    return std::unexpected("server-error");
  }
  return std::move(*reply);
}

void voice_recognize_worker(std::shared_ptr<CaptureShared> shared, RecognizeInputs inputs) {
  while (!shared->stop.load()) {
    std::optional<PcmSegment> segment;
    {
      std::unique_lock lock(shared->queue_mu);
      if (shared->queue.empty()) {
        shared->queue_signal.wait_for(lock, std::chrono::milliseconds(100));
      }
      if (!shared->queue.empty()) {
        segment = std::move(shared->queue.front());
        shared->queue.pop_front();
      }
    }
    if (!segment) {
      if (inputs.idle) inputs.idle();
      continue;
    }
    std::vector<WakeCandidate> candidates;
    if (inputs.candidates) {
      std::lock_guard lock(*inputs.candidates_mu);
      candidates = *inputs.candidates;
    }
    const auto result = post_recognize_request(inputs.client, inputs.url, inputs.token,
                                               recognize_request_body(segment->pcm, candidates));
    if (shared->stop.load()) break;
    if (inputs.outcome) inputs.outcome(result, segment->ended_at);
  }
  if (inputs.finished) inputs.finished();
}

}  // namespace pelto::voice_wake
