#include "app/screenshot/image_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/encoding/encoding.hpp"
#include "platform/desktop/system/clipboard.hpp"
#include "platform/desktop/system/image_codec.hpp"

namespace pelto::app::screenshot {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string clipboard_text(const desktop::DesktopError& e) { return e.message; }

}  // namespace

std::optional<std::string> printable_header(const framework::Headers& headers,
                                            std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (!iequals(key, name)) continue;
    for (unsigned char c : value) {
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

framework::Result<RawImageBody> read_raw_image_body(const framework::Headers& headers,
                                                    const framework::InvokeBody& body) {
  auto id = printable_header(headers, "X-Request-Id");
  if (!id) return std::unexpected("missing X-Request-Id header");
  const auto* raw = std::get_if<std::string>(&body);
  if (!raw) return std::unexpected("expected raw binary IPC body");
  if (raw->empty()) return std::unexpected("Empty image payload");
  return RawImageBody{std::move(*id), *raw};
}

framework::Result<> save_screenshot_file(const std::filesystem::path& path, std::string_view bytes,
                                         files::Env& env) {
  auto fail = [](const std::string& reason) {
    return std::unexpected("Failed to save screenshot: " + reason);
  };
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return fail(std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  if (auto written = files::write_atomic(path, bytes, 0644, env); !written) {
    return fail(written.error().reason());
  }
  return {};
}

framework::Result<> save_screenshot_to_path(const framework::Headers& headers,
                                            const framework::InvokeBody& body, files::Env& env) {
  auto encoded = printable_header(headers, "X-Save-Path");
  if (!encoded) return std::unexpected("missing X-Save-Path header");
  auto decoded = encoding::base64_decode(*encoded);
  if (!decoded) return std::unexpected("invalid X-Save-Path: " + decoded.error().message);
  if (!encoding::is_valid_utf8(*decoded)) {
    return std::unexpected("path utf8: invalid utf-8 sequence");
  }
  if (encoding::trim_unicode_white_space(*decoded).empty()) {
    return std::unexpected("Save path is empty");
  }
  auto raw = read_raw_image_body(headers, body);
  if (!raw) return std::unexpected(raw.error());
  return save_screenshot_file(std::filesystem::path(*decoded), raw->bytes, env);
}

framework::Result<> copy_text_to_clipboard(std::string text,
                                           std::shared_ptr<desktop::Pasteboard> board) {
  auto clipboard = desktop::open_clipboard(std::move(board));
  if (!clipboard)
    return std::unexpected("Failed to access clipboard: " + clipboard_text(clipboard.error()));
  if (auto set = clipboard->set_text(std::move(text)); !set) {
    return std::unexpected("Failed to write text to clipboard: " + clipboard_text(set.error()));
  }
  return {};
}

framework::Result<> copy_image_to_clipboard(const framework::Headers& headers,
                                            const framework::InvokeBody& body,
                                            std::shared_ptr<desktop::Pasteboard> board) {
  auto raw = read_raw_image_body(headers, body);
  if (!raw) return std::unexpected(raw.error());
  // The size comes from the header first, so a forged one cannot make a large allocation.
  auto image = desktop::decode_image(raw->bytes);
  if (!image) return std::unexpected("Failed to decode PNG for clipboard: " + image.error());
  auto clipboard = desktop::open_clipboard(std::move(board));
  if (!clipboard)
    return std::unexpected("Failed to access clipboard: " + clipboard_text(clipboard.error()));
  if (auto set = clipboard->set_image(*image); !set) {
    return std::unexpected("Failed to write image to clipboard: " + clipboard_text(set.error()));
  }
  return {};
}

}  // namespace pelto::app::screenshot
