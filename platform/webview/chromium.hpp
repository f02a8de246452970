#pragma once
// Starting and stopping a headless Chromium that is driven over its DevTools endpoint. The
// browser runs in a process group of its own with a private profile folder unless the
// caller names one; stopping it ends the whole group and removes the private folder.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/result.hpp"

namespace pelto::webview {

using framework::Result;

// The `chromium` program along PATH, or nothing.
std::optional<std::filesystem::path> find_chromium();

struct ChromiumOptions {
  std::vector<std::string> extra_args{};
  // The profile folder; a private temporary one when absent.
  std::optional<std::filesystem::path> user_data_dir{};
  // Environment entries ("NAME=value") added to or replacing the inherited ones.
  std::vector<std::string> env{};
  std::chrono::milliseconds startup_timeout{30000};
};

class ChromiumProcess {
 public:
  // Fails with a text naming the missing browser when there is no `chromium` on PATH.
  static Result<std::unique_ptr<ChromiumProcess>> launch(ChromiumOptions options = {});
  ~ChromiumProcess();
  ChromiumProcess(const ChromiumProcess&) = delete;
  ChromiumProcess& operator=(const ChromiumProcess&) = delete;

  // ws://127.0.0.1:<port>/devtools/browser/<id>
  const std::string& browser_endpoint() const { return endpoint_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& user_data_dir() const { return user_data_dir_; }
  // The private folder (profile when none was named, and the browser's log).
  const std::filesystem::path& private_dir() const { return private_dir_; }
  // Ends the browser's process group; true once it has been reaped.
  void stop();
  bool running();

 private:
  ChromiumProcess() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int port_ = 0;
  std::string endpoint_;
  std::filesystem::path private_dir_;
  std::filesystem::path user_data_dir_;
};

}  // namespace pelto::webview
