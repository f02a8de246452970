// The bridge's runtime calls: putting the framework into multithreaded mode, and a display's
// visible frame in the adapter's coordinates.

#include <chrono>
#include <thread>

#include "tendril/macos/bridge/bridge_framework.hpp"
#include "tendril/macos/bridge/tendril_bridge.hpp"

using namespace tendril::macos;
using namespace tendril::macos::bridge;

namespace {

constexpr int kStartPolls = 1000;

}  // namespace

extern "C" std::uint8_t tendril_ensure_cocoa_multithreaded(void) {
  try {
    auto workspace = shared_workspace();
    if (workspace->is_multithreaded()) return kCocoaMultithreaded;
    // Starting one secondary thread of the framework's own is what switches it over.
    auto thread = workspace->new_thread([] {});
    if (!thread) return kCocoaNoThread;
    thread->start();
    bool finished = false;
    for (int i = 0; i < kStartPolls; ++i) {
      if ((finished = thread->finished())) break;
      std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
    if (!finished) return kCocoaThreadUnfinished;
    return workspace->is_multithreaded() ? kCocoaMultithreaded : kCocoaStillSingleThreaded;
  } catch (...) {
    return kCocoaException;
  }
}

extern "C" bool tendril_visible_frame(std::uint32_t display_id, double* frame) {
  if (!frame) return false;
  try {
    for (const auto& screen : shared_workspace()->screens()) {
      if (screen.screen_number != display_id) continue;
      auto displays = display_services();
      const auto main = displays->display_bounds(displays->main_display_id());
      const auto& v = screen.visible_frame;
      // The framework counts y upward from the main display's bottom edge.
      const double out[4] = {v.x, main.height - (v.y + v.height), v.width, v.height};
      for (int i = 0; i < 4; ++i) frame[i] = out[i];
      return true;
    }
    return false;
  } catch (...) {
    return false;
  }
}
