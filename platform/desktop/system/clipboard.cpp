#include "platform/desktop/system/clipboard.hpp"

#include <stdexcept>

namespace pelto::desktop {

namespace {

constexpr std::string_view kNotAvailable =
    "The clipboard contents were not available in the requested format or the clipboard is "
    "empty.";

DesktopError not_available() { return DesktopError::unavailable(std::string(kNotAvailable)); }

}  // namespace

DesktopResult<Clipboard> open_clipboard(std::shared_ptr<Pasteboard> board) {
  const auto faults = board->faults();
  if (faults.throw_on_open) throw std::runtime_error("pasteboard server connection lost");
  if (faults.open) return std::unexpected(DesktopError::failed(*faults.open));
  return Clipboard(std::move(board));
}

DesktopResult<std::string> Clipboard::get_text() const {
  if (auto fault = board_->faults().read) {
    return std::unexpected(DesktopError::failed(*fault));
  }
  auto text = board_->data(kPasteboardText);
  if (!text) return std::unexpected(not_available());
  return std::move(*text);
}

DesktopResult<void> Clipboard::set_text(std::string text) {
  if (auto fault = board_->faults().write) {
    return std::unexpected(DesktopError::failed(*fault));
  }
  board_->clear_contents();
  board_->set_data(kPasteboardText, std::move(text));
  return {};
}

DesktopResult<ImageSize> Clipboard::image_size() const {
  if (auto fault = board_->faults().read) {
    return std::unexpected(DesktopError::failed(*fault));
  }
  auto png = board_->data(kPasteboardPng);
  if (!png) return std::unexpected(not_available());
  auto size = image_dimensions(*png);
  if (!size) {
    return std::unexpected(DesktopError::malformed(
        "The image on the clipboard could not be decoded: " + size.error()));
  }
  return *size;
}

DesktopResult<RgbaImage> Clipboard::get_image() const {
  if (auto fault = board_->faults().read) {
    return std::unexpected(DesktopError::failed(*fault));
  }
  auto png = board_->data(kPasteboardPng);
  if (!png) return std::unexpected(not_available());
  auto image = decode_image(*png);
  if (!image) {
    return std::unexpected(DesktopError::malformed(
        "The image on the clipboard could not be decoded: " + image.error()));
  }
  return std::move(*image);
}

DesktopResult<void> Clipboard::set_image(const RgbaImage& image) {
  if (auto fault = board_->faults().write) {
    return std::unexpected(DesktopError::failed(*fault));
  }
  auto png = encode_png(image);
  if (!png) {
    return std::unexpected(
        DesktopError::malformed("The image could not be encoded: " + png.error()));
  }
  board_->clear_contents();
  board_->set_data(kPasteboardPng, std::move(*png));
  return {};
}

}  // namespace pelto::desktop
