#pragma once
// What the pages do with a finished screenshot: save its bytes to a file the user chose, and
// copy text or an image to the clipboard. Image bytes arrive as a raw call body with their
// metadata in request headers.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/files/files.hpp"
#include "platform/desktop/desktop_services.hpp"
#include "platform/desktop/system/pasteboard.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/result.hpp"

namespace pelto::app::screenshot {

// A header value that is present and holds only tabs and printable ASCII.
std::optional<std::string> printable_header(const framework::Headers& headers,
                                            std::string_view name);

struct RawImageBody {
  std::string request_id;
  std::string bytes;
};
// The X-Request-Id header and the non-empty raw body of a call.
framework::Result<RawImageBody> read_raw_image_body(const framework::Headers& headers,
                                                    const framework::InvokeBody& body);

// Writes `bytes` through a temporary beside the target, so a failed write leaves an existing
// file as it was; a symbolic link at the target is replaced, not followed.
framework::Result<> save_screenshot_file(const std::filesystem::path& path, std::string_view bytes,
                                         files::Env& env = files::Env::real());

// The whole command: X-Save-Path (Base64 of the UTF-8 path), then the raw body.
framework::Result<> save_screenshot_to_path(const framework::Headers& headers,
                                            const framework::InvokeBody& body,
                                            files::Env& env = files::Env::real());

framework::Result<> copy_text_to_clipboard(
    std::string text,
    std::shared_ptr<desktop::Pasteboard> board = desktop::desktop_services().pasteboard);

// The body is decoded by its signature (PNG, JPEG) and lands as an RGBA image.
framework::Result<> copy_image_to_clipboard(
    const framework::Headers& headers, const framework::InvokeBody& body,
    std::shared_ptr<desktop::Pasteboard> board = desktop::desktop_services().pasteboard);

}  // namespace pelto::app::screenshot
