#pragma once
// The clipboard library over the pasteboard: one handle per use, text read and written as
// UTF-8, images read as 8-bit RGBA (decoded from the PNG item) and written as PNG. An
// empty slot (Unavailable: nothing of the asked kind is on the clipboard) is told apart from an
// item that does not decode (Malformed) and from the platform's refusal (Failed).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/desktop/faces/desktop_error.hpp"
#include "platform/desktop/system/image_codec.hpp"
#include "platform/desktop/system/pasteboard.hpp"

namespace pelto::desktop {

class Clipboard {
 public:
  explicit Clipboard(std::shared_ptr<Pasteboard> board) : board_(std::move(board)) {}

  DesktopResult<std::string> get_text() const;
  DesktopResult<void> set_text(std::string text);
  // The image's size from its header, so a caller can refuse a huge one before decoding.
  DesktopResult<ImageSize> image_size() const;
  DesktopResult<RgbaImage> get_image() const;
  DesktopResult<void> set_image(const RgbaImage& image);

 private:
  std::shared_ptr<Pasteboard> board_;
};

// Opens a handle to `board`. Throws when the board's faults say so, as a library that panics
// would.
DesktopResult<Clipboard> open_clipboard(std::shared_ptr<Pasteboard> board);

}  // namespace pelto::desktop
