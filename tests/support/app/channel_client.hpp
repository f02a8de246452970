#pragma once
// Test-only: drives a `pelto --page-channel` child process line by line, the way the pages
// and the user would.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/app/test_helpers.hpp"

namespace pelto::app::testing {

class ChannelClient {
 public:
  using Json = nlohmann::ordered_json;
  // The child's standard error is written to `log_file`.
  ChannelClient(const std::map<std::string, std::string>& env, std::filesystem::path log_file,
                std::vector<std::string> extra_args = {});
  bool started() const { return child_.started(); }

  // Sends `line` with the next id and returns its answer line ({"id","ok",...}); events
  // that arrive before it are kept. A missing answer within `timeout` is a null line.
  Json send(Json line, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends `line` with the next id without waiting (a command that answers later); its id.
  int post(Json line);
  // The answer line of `id`; answers of other ids read meanwhile are kept for them.
  Json answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // A page call from `window`; its answer line.
  Json call(const std::string& cmd, Json args = Json::object(), const std::string& window = "main");
  // A driver verb with its members; its answer line.
  Json driver(const std::string& verb, Json members = Json::object());
  // Events read so far, emptied.
  std::vector<Json> take_events();
  // Reads lines until `done` holds for an event or the time runs out.
  bool wait_event(const std::function<bool(const Json&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Ends the input (quit) and returns the exit status and everything logged.
  std::optional<int> quit();
  std::string log();

 private:
  Child child_;
  int next_id_ = 1;
  std::vector<Json> events_;
  std::map<int, Json> answers_;
  // Reads one line into the events or the kept answers; false at the end or on time-out.
  bool read_one(std::chrono::steady_clock::time_point until);
};

// A node configuration of one avatar, as the pages send it once the user has signed in, for a
// gateway at `gateway_url`; the pages pass the application's own version.
nlohmann::ordered_json node_config(const std::string& gateway_url,
                                   const std::string& version = PELTO_VERSION);

// The "result" of an answer line that must have succeeded; a failed one is a test failure.
nlohmann::ordered_json ok_result(const nlohmann::ordered_json& answer);
// The "error" text of an answer line, or "" when it succeeded.
std::string error_text(const nlohmann::ordered_json& answer);

}  // namespace pelto::app::testing
