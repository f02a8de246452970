#pragma once
// The clipboard library over the pasteboard: one handle per use, text read and written as
// UTF-8, images read as 8-bit RGBA (decoded from the PNG item) and written as PNG. An
// empty slot is told apart from a failure, which carries a description.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/desktop/image_codec.hpp"
#include "platform/desktop/pasteboard.hpp"

namespace pelto::desktop {

enum class ClipboardErrorKind {
  ContentNotAvailable,  // nothing of the asked kind is on the clipboard
  ConversionFailure,    // there is an item, but it does not decode
  Unknown,              // the platform refused; see the description
};

struct ClipboardError {
  ClipboardErrorKind kind;
  std::string description;
};

class Clipboard {
 public:
  explicit Clipboard(std::shared_ptr<Pasteboard> board) : board_(std::move(board)) {}

  std::expected<std::string, ClipboardError> get_text() const;
  std::expected<void, ClipboardError> set_text(std::string text);
  // The image's size from its header, so a caller can refuse a huge one before decoding.
  std::expected<ImageSize, ClipboardError> image_size() const;
  std::expected<RgbaImage, ClipboardError> get_image() const;
  std::expected<void, ClipboardError> set_image(const RgbaImage& image);

 private:
  std::shared_ptr<Pasteboard> board_;
};

// Opens a handle to `board` (the process-wide pasteboard by default). Throws when the
// board's faults say so, as a library that panics would.
std::expected<Clipboard, ClipboardError> open_clipboard(
    std::shared_ptr<Pasteboard> board = simulated_pasteboard());

}  // namespace pelto::desktop
