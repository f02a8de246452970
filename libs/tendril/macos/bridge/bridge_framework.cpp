#include "tendril/macos/bridge/bridge_framework.hpp"

#include "common/encoding/encoding.hpp"
#include "platform/desktop/live_desktop.hpp"

namespace tendril::macos::bridge {

namespace {

dt::DesktopFaces faces() {
  auto live = dt::live_desktop_faces();
  if (!live) throw dt::NsException{"NSInternalInconsistencyException", live.error().message};
  return std::move(*live);
}

}  // namespace

std::shared_ptr<dt::Workspace> shared_workspace() { return faces().desktop; }

std::shared_ptr<dt::DisplayServices> display_services() { return faces().displays; }

bool is_blank(std::string_view text) {
  return pelto::encoding::trim_unicode_white_space(text).empty();
}

std::string_view last_path_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (path == "/") return path;
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string exception_reason(const dt::NsException& e, std::string_view fallback) {
  return e.reason ? *e.reason : std::string(fallback);
}

}  // namespace tendril::macos::bridge
