#pragma once
// Test-only helpers for driving engine pages from a test thread.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "platform/framework/app.hpp"
#include "platform/webview/chromium.hpp"

namespace pelto::webview::testing {

inline bool chromium_available() { return find_chromium().has_value(); }

// The script's value, or its failure text, waiting for the page's answer.
inline framework::Result<framework::Json> eval_sync(framework::Window& window, std::string script) {
  auto promise = std::make_shared<std::promise<framework::Result<framework::Json>>>();
  auto future = promise->get_future();
  window.eval(std::move(script), [promise](framework::Result<framework::Json> r) {
    promise->set_value(std::move(r));
  });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    return std::unexpected(std::string("no answer from the page"));
  }
  return future.get();
}

}  // namespace pelto::webview::testing
