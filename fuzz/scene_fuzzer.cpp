// The simulated desktop's scene JSON (PELTO_DESKTOP_SCENE): a text either reads as a scene or
// fails with a reason, and a scene it reads answers for its main display, every display by
// index and its frontmost window.

#include <cstdint>

#include "fuzz_support.hpp"
#include "platform/desktop/scene/scene.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto scene = pelto::desktop::parse_scene(pelto::fuzz::as_text(data, size));
  if (!scene) {
    if (scene.error().empty()) pelto::fuzz::fail("a refusal without a reason");
    return 0;
  }
  (void)scene->main_display();
  for (std::size_t i = 0; i <= scene->displays.size(); ++i) {
    if ((scene->display(i) != nullptr) != (i < scene->displays.size())) {
      pelto::fuzz::fail("a display index answers wrongly");
    }
  }
  (void)scene->frontmost_window();
  return 0;
}
