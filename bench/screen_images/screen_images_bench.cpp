// Timed from outside with hyperfine beside Pillow doing the same work:
//   clipboard <w> <h>      encode w x h RGBA as the clipboard's stored PNG, then Base64
//   screenshot <png>       decode a capture, scale it to 1200 wide, encode at zlib level 1
// Both make their pixels the way the Python side does, so start-up and input cost alike.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/clipboard/clipboard_png.hpp"
#include "node_runtime/domains/screen/screen_capture.hpp"

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "clipboard") {
    const auto w = static_cast<std::uint32_t>(std::atoi(argv[2]));
    const auto h = static_cast<std::uint32_t>(std::atoi(argv[3]));
    std::string rgba(std::size_t{w} * h * 4, '\0');
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<char>(i % 251);
    auto png = pelto::node_runtime::clipboard::clipboard_image_png(w, h, rgba);
    if (!png) return 1;
    const std::string text = pelto::encoding::base64_encode(*png);
    std::printf("%zu\n", text.size());
    return 0;
  }
  if (argc >= 3 && std::string(argv[1]) == "screenshot") {
    std::ifstream in(argv[2], std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto shot = pelto::node_runtime::screen::scale_screenshot(bytes.str(), 1200);
    std::printf("%zu %u\n", shot.png.size(), shot.width.value_or(0));
    return shot.width == 1200u ? 0 : 1;
  }
  std::fprintf(stderr, "usage: bench_screen_images clipboard W H | screenshot FILE\n");
  return 2;
}
