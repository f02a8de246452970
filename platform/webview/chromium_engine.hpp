#pragma once
// The web engine of windows on external addresses: one headless Chromium per engine, started
// when the first such window opens and again after it died, one DevTools target per window.
// A page reaches the application through the IPC object `window.__PELTO_IPC__` (its `emit`,
// or `invoke("emit", {event, payload})`), which exists in the top frame only. Opening a page
// launches the browser when none runs and waits for DevTools answers: it blocks, and runs
// where window work runs (the main thread), never on a runtime thread.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/framework/web_engine.hpp"
#include "platform/webview/chromium.hpp"
#include "platform/webview/devtools_client.hpp"

namespace pelto::webview {

class ChromiumEngine final : public framework::WebEngine {
 public:
  explicit ChromiumEngine(ChromiumOptions options = {});
  ~ChromiumEngine() override;

  Result<std::shared_ptr<framework::WebPage>> open(const framework::WebPageSpec& spec,
                                                   framework::WebPageHooks hooks) override;
  // Ends the browser and removes its folder; a later window starts a fresh one.
  void shutdown() override;

  // The browser now running, if one is (tests kill it, or look for what it leaves).
  std::optional<pid_t> browser_pid() const;
  std::optional<std::filesystem::path> browser_dir() const;
  // The browser's DevTools connection, started when none runs (a blocking call).
  Result<std::shared_ptr<DevToolsClient>> client();

  struct Routes;

 private:
  struct Browser {
    std::unique_ptr<ChromiumProcess> process;
    std::shared_ptr<DevToolsClient> client;
  };
  // Starts a browser and connects to it, holding no lock.
  Result<Browser> launch();

  ChromiumOptions options_;
  std::shared_ptr<Routes> routes_;
  mutable std::mutex mu_;
  std::condition_variable launched_;
  bool launching_ = false;
  std::uint64_t generation_ = 0;  // moves on at each shutdown
  std::optional<Browser> browser_;
};

}  // namespace pelto::webview
