#pragma once
// Plays the pages in-process: calls commands as a window would, drops files, hands the
// application URLs, fetches from the pages' schemes, and records every event sent to pages.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/framework/app.hpp"

namespace pelto::framework {

class PageDriver {
 public:
  // Records events from construction on.
  explicit PageDriver(App& app);

  // Calls a command and waits for its answer (a command running as a task answers from
  // another thread). A call not answered within `timeout` fails with a time-out text.
  Result<Json> call(std::string command, Json args = Json::object(), std::string window = "main",
                    Headers headers = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  Result<Json> call_raw(std::string command, std::string bytes, Headers headers,
                        std::string window = "main",
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A call answered with raw bytes (an image); a JSON answer fails naming it.
  Result<std::string> call_for_bytes(std::string command, Json args = Json::object(),
                                     std::string window = "main",
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A page emits an event to the application.
  void emit_from_page(const std::string& window, const std::string& name, const Json& payload);
  Result<> drop_files(const std::string& window, std::vector<std::string> paths);
  // The system hands the application these URLs (through the running event loop).
  bool open_urls(std::vector<std::string> urls);
  SchemeResponse fetch(std::string uri, std::string window = "main",
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads a file as the pages would: only inside the application's file-system scope.
  Result<std::string> read_file(const std::string& path);

  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> take_events();

 private:
  using Answer = std::variant<Json, std::string>;
  Result<Answer> wait_for(InvokeBody body, std::string command, std::string window, Headers headers,
                          std::chrono::milliseconds timeout);

  struct Recorder {
    mutable std::mutex mu;
    std::vector<EmittedEvent> events;
  };
  App& app_;
  std::shared_ptr<Recorder> recorder_;
};

}  // namespace pelto::framework
