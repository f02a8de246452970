#pragma once
// Test-only: the macOS adapter over a desktop whose display reads (the pixels a capture reads and
// the main display's input) go through other display services, as a test's fake or a recorded
// display stands in for the desktop's own.

#include <memory>

#include "tendril/macos/macos_adapter.hpp"

namespace pelto::node_runtime::computer_use::testing {

class DisplaysAdapter final : public tendril::macos::MacosAdapter {
 public:
  DisplaysAdapter(std::shared_ptr<desktop::Desktop> desktop,
                  std::shared_ptr<desktop::DisplayServices> displays)
      : MacosAdapter(desktop, desktop::system_process_table()),
        input_(std::move(desktop)),
        displays_(std::move(displays)) {}
  tendril::AdapterResult<void> read_display_pixels(
      std::uint32_t index,
      const std::function<void(const tendril::DisplayPixelRows&)>& use) const override {
    return read_display_pixels_of(*displays_, index, use);
  }
  tendril::AdapterResult<std::unique_ptr<tendril::DisplayInput>> open_display_input()
      const override {
    return open_display_input_of(*displays_, *input_);
  }

 private:
  std::shared_ptr<desktop::Desktop> input_;
  std::shared_ptr<desktop::DisplayServices> displays_;
};

}  // namespace pelto::node_runtime::computer_use::testing
