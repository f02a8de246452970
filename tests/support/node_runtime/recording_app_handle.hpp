#pragma once
// An AppHandle that records every request, for tests: windows are entries in a table,
// events a list, and main-thread tasks wait in a queue until the test runs them, or a
// RecordingMainLoop plays the main thread and runs them as they come.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "node_runtime/app_handle.hpp"

namespace pelto::node_runtime {

class RecordingAppHandle final : public AppHandle {
 public:
  struct WindowState {
    WindowSpec spec;
    bool visible = false;
    bool focused = false;
    int centred = 0;
  };
  struct Emitted {
    std::optional<std::string> target;
    std::string event;
    nlohmann::ordered_json payload;
  };

  bool has_window(std::string_view label) override {
    std::lock_guard lock(mu_);
    return windows_.contains(std::string(label));
  }
  AppResult<> create_window(const WindowSpec& spec) override {
    std::lock_guard lock(mu_);
    ++creations_;
    if (fail_create_) return std::unexpected(*fail_create_);
    windows_[spec.label] = WindowState{spec};
    return {};
  }
  AppResult<> set_window_size(std::string_view label, double w, double h) override {
    return with_window(label, [&](WindowState& s) { s.spec.width = w, s.spec.height = h; });
  }
  AppResult<> center_window(std::string_view label) override {
    return with_window(label, [](WindowState& s) { ++s.centred; });
  }
  AppResult<> show_window(std::string_view label) override {
    return with_window(label, [](WindowState& s) { s.visible = true; });
  }
  AppResult<> unminimize_window(std::string_view label) override {
    return with_window(label, [](WindowState&) {});
  }
  AppResult<> focus_window(std::string_view label) override {
    return with_window(label, [](WindowState& s) { s.focused = true; });
  }
  AppResult<> hide_window(std::string_view label) override {
    return with_window(label, [](WindowState& s) { s.visible = false, s.focused = false; });
  }
  AppResult<> close_window(std::string_view label) override {
    std::lock_guard lock(mu_);
    ++closes_;
    return windows_.erase(std::string(label))
               ? AppResult<>{}
               : std::unexpected("window not found: " + std::string(label));
  }
  // Records the script and answers null, or the refusal set with fail_eval.
  void eval_in_window(std::string_view label, std::string script, ScriptReply reply) override {
    std::optional<std::string> refusal;
    {
      std::lock_guard lock(mu_);
      scripts_.push_back({std::string(label), std::move(script)});
      refusal = fail_eval_;
      if (!windows_.contains(std::string(label)))
        refusal = "window not found: " + std::string(label);
    }
    if (refusal) return reply(std::unexpected(*refusal));
    reply(nlohmann::ordered_json(nullptr));
  }
  AppResult<> emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    if (fail_emit_) return std::unexpected(*fail_emit_);
    emitted_.push_back({std::nullopt, event, payload});
    return {};
  }
  AppResult<> emit_to(const std::string& label, const std::string& event,
                      const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    if (fail_emit_) return std::unexpected(*fail_emit_);
    emitted_.push_back({label, event, payload});
    return {};
  }
  AppResult<> run_on_main(std::function<void()> task) override {
    {
      std::lock_guard lock(mu_);
      if (fail_main_) return std::unexpected(*fail_main_);
      main_queue_.push_back(std::move(task));
    }
    main_queued_.notify_all();
    return {};
  }

  std::size_t main_tasks_queued() const {
    std::lock_guard lock(mu_);
    return main_queue_.size();
  }

  // Runs main-thread tasks as they are queued until `stop` is requested.
  void serve_main(std::stop_token stop) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (!main_queued_.wait(lock, stop, [&] { return !main_queue_.empty(); })) return;
      }
      run_main_tasks();
    }
  }

  // Runs the queued main-thread tasks in order; returns how many ran.
  int run_main_tasks() {
    int n = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (main_queue_.empty()) return n;
        task = std::move(main_queue_.front());
        main_queue_.pop_front();
      }
      task();
      ++n;
    }
  }

  std::optional<WindowState> window(const std::string& label) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mu_);
    return emitted_;
  }
  std::vector<std::pair<std::string, std::string>> scripts() const {
    std::lock_guard lock(mu_);
    return scripts_;
  }
  int closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  void fail_eval(std::optional<std::string> e) {
    std::lock_guard lock(mu_);
    fail_eval_ = std::move(e);
  }
  int creations() const {
    std::lock_guard lock(mu_);
    return creations_;
  }
  void fail_create(std::optional<std::string> e) {
    std::lock_guard lock(mu_);
    fail_create_ = std::move(e);
  }
  void fail_emit(std::optional<std::string> e) {
    std::lock_guard lock(mu_);
    fail_emit_ = std::move(e);
  }
  void fail_main(std::optional<std::string> e) {
    std::lock_guard lock(mu_);
    fail_main_ = std::move(e);
  }

 private:
  template <class F>
  AppResult<> with_window(std::string_view label, F f) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected("window not found: " + std::string(label));
    f(it->second);
    return {};
  }

  mutable std::mutex mu_;
  std::condition_variable_any main_queued_;
  std::map<std::string, WindowState> windows_;
  std::vector<Emitted> emitted_;
  std::deque<std::function<void()>> main_queue_;
  int creations_ = 0;
  int closes_ = 0;
  std::vector<std::pair<std::string, std::string>> scripts_;
  std::optional<std::string> fail_eval_;
  std::optional<std::string> fail_create_;
  std::optional<std::string> fail_emit_;
  std::optional<std::string> fail_main_;
};

// Plays the main thread of a RecordingAppHandle: a thread of its own runs the queued tasks,
// those already waiting first, until the loop is dropped, which joins it.
class RecordingMainLoop {
 public:
  explicit RecordingMainLoop(std::shared_ptr<RecordingAppHandle> app)
      : thread_([app = std::move(app)](std::stop_token stop) { app->serve_main(stop); }) {}

 private:
  std::jthread thread_;
};

}  // namespace pelto::node_runtime
