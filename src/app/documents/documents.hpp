#pragma once
// Documents handed to the application: the one waiting for the pages, the files dropped on
// each window, and the per-window document grants.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/app.hpp"

namespace pelto::app {

// "docx", "xlsx", "pptx" or "pdf", ASCII case-insensitively.
bool is_office_document(std::string_view path);

// The path of a file URL, percent-decoded; nothing for any other URL.
std::optional<std::string> file_url_to_path(std::string_view url);

// The last handed-in document the pages have not taken yet.
class PendingDocumentState {
 public:
  void replace(std::string path);
  std::optional<std::string> take();
  std::optional<std::string> peek() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> path_;
};

// Paths recently dropped on each window, with their drop time on the uptime clock.
class DroppedFilesState {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{30};

  explicit DroppedFilesState(std::function<Clock::time_point()> now = Clock::now)
      : now_(std::move(now)) {}
  Clock::time_point now() const { return now_(); }

  // Forgets this window's entries older than 30 s, then records `paths` at `now`.
  void record_drop(const std::string& label, const std::vector<std::string>& paths,
                   Clock::time_point now);
  // Each path must have been dropped on this window within the last 30 s; then every one of
  // them is used up. One that was not refuses the whole list and uses up nothing.
  framework::Result<> authorize(const std::string& label, const std::vector<std::string>& paths);
  std::map<std::string, Clock::time_point> entries(const std::string& label) const;

 private:
  void prune_locked(std::map<std::string, Clock::time_point>& window, Clock::time_point now);

  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Clock::time_point>> drops_;
};

// The documents most recently picked in each window, newest first, by window label.
class RecentDocumentPaths {
 public:
  static constexpr std::size_t kMaxPerWindow = 15;
  // Puts `path` at the front of the window's list (once: paths compare component by component).
  void record(const std::string& label, std::string path);
  std::vector<std::string> paths(const std::string& label) const;
  void remove_window(const std::string& label);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> paths_;
};

// Lets the pages read this one file; a refusal of the pages' file-system scope is only logged.
void grant_document_read_access(framework::App& app, const std::string& path);

// Grants, replaces the pending document and tells every page with `document://open`.
void queue_document_open(framework::App& app, const std::string& path);

// Unminimises, shows and focuses the main window; failures are ignored.
void show_main_window(framework::App& app);

}  // namespace pelto::app
