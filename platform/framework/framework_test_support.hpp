#pragma once
// Test-only: a thread that plays the application's main thread.

#include <thread>

#include "platform/framework/app.hpp"

namespace pelto::framework::testing {

// Runs the application's event loop on a thread of its own, so window work handed to the main
// thread runs there; dropped, it ends the loop and joins the thread. The application then takes
// no more main-thread work.
class AppLoop {
 public:
  explicit AppLoop(App& app) : app_(app), thread_([&app] { app.run(nullptr); }) {}
  ~AppLoop() {
    app_.exit(0);
    thread_.join();
  }
  AppLoop(const AppLoop&) = delete;
  AppLoop& operator=(const AppLoop&) = delete;

 private:
  App& app_;
  std::thread thread_;
};

}  // namespace pelto::framework::testing
