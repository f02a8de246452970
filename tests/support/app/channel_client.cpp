#include "tests/support/app/channel_client.hpp"

#include <gtest/gtest.h>

namespace pelto::app::testing {

ChannelClient::ChannelClient(const std::map<std::string, std::string>& env,
                             std::filesystem::path log_file, std::vector<std::string> extra_args)
    : child_(
          [&] {
            std::vector<std::string> argv = {PELTO_BINARY, "--page-channel"};
            argv.insert(argv.end(), extra_args.begin(), extra_args.end());
            return argv;
          }(),
          env, std::move(log_file)) {}

ChannelClient::Json ChannelClient::send(Json line, std::chrono::milliseconds timeout) {
  const int id = post(std::move(line));
  return id < 0 ? Json(nullptr) : answer(id, timeout);
}

int ChannelClient::post(Json line) {
  const int id = next_id_++;
  line["id"] = id;
  return child_.write(line.dump() + "\n") ? id : -1;
}

bool ChannelClient::read_one(std::chrono::steady_clock::time_point until) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= until) return false;
  auto text = child_.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
  if (!text) return false;
  auto parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return true;
  if (parsed.contains("event")) {
    events_.push_back(std::move(parsed));
  } else if (auto id = parsed.value("id", Json()); id.is_number_integer()) {
    answers_[id.get<int>()] = std::move(parsed);
  }
  return true;
}

ChannelClient::Json ChannelClient::answer(int id, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto it = answers_.find(id); it != answers_.end()) {
      Json line = std::move(it->second);
      answers_.erase(it);
      return line;
    }
    if (!read_one(until)) return nullptr;
  }
}

ChannelClient::Json ChannelClient::call(const std::string& cmd, Json args,
                                        const std::string& window) {
  return send(Json{{"window", window}, {"cmd", cmd}, {"args", std::move(args)}});
}

ChannelClient::Json ChannelClient::driver(const std::string& verb, Json members) {
  Json line = Json{{"driver", verb}};
  for (auto& [k, v] : members.items()) line[k] = v;
  return send(std::move(line));
}

std::vector<ChannelClient::Json> ChannelClient::take_events() {
  auto out = std::move(events_);
  events_.clear();
  return out;
}

bool ChannelClient::wait_event(const std::function<bool(const Json&)>& done,
                               std::chrono::milliseconds timeout) {
  std::size_t seen = 0;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < events_.size(); ++seen) {
      if (done(events_[seen])) return true;
    }
    if (!read_one(until)) return false;
  }
}

std::optional<int> ChannelClient::quit() {
  child_.close_stdin();
  return child_.wait(std::chrono::seconds(20));
}

std::string ChannelClient::log() { return child_.drain_stderr(); }

nlohmann::ordered_json node_config(const std::string& gateway_url, const std::string& version) {
  return {{"gatewayUrl", gateway_url},
          {"token", "tok"},
          {"clientId", "pelto-desktop"},
          {"nodeId", "node-1"},
          {"instanceId", "i-1"},
          {"deviceName", "This computer"},
          {"platform", "macos"},
          {"deviceFamily", "Mac"},
          {"version", version},
          {"locale", "en-US"},
          {"avatarId", "avatar-1"},
          {"avatarName", "A"},
          {"serverUrl", "http://127.0.0.1"},
          {"role", "node"},
          {"reconnectDelayMs", 60000}};
}

nlohmann::ordered_json ok_result(const nlohmann::ordered_json& answer) {
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  return answer.value("result", nlohmann::ordered_json());
}

std::string error_text(const nlohmann::ordered_json& answer) {
  if (!answer.is_object() || answer.value("ok", false)) return "";
  return answer.value("error", std::string("<no answer>"));
}

}  // namespace pelto::app::testing
