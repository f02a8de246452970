#include "tendril/macos/ax/element_token.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "common/encoding/encoding.hpp"
#include "tendril/core/refs/identity.hpp"

namespace tendril::macos {

namespace {

constexpr std::string_view kFramework =
    "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";
constexpr std::string_view kCreateToken = "_AXUIElementRemoteTokenCreate";
constexpr std::string_view kFromToken = "_AXUIElementCreateWithRemoteToken";

bool look_up(pelto::desktop::Accessibility& ax) {
  auto both_in = [&](std::string_view image) {
    return ax.lookup_symbol(image, kCreateToken) && ax.lookup_symbol(image, kFromToken);
  };
  return both_in({}) || both_in(kFramework);
}

// The answers per platform. A process has one platform, so this is its one-time lookup; a few
// slots keep that true for programs that stand up several (each its own process's).
struct Resolved {
  std::uint64_t platform = 0;
  bool found = false;
};
std::mutex resolved_mu;
std::array<Resolved, 8> resolved;
std::size_t next_slot = 0;

}  // namespace

bool remote_token_calls(pelto::desktop::Accessibility& ax) {
  const std::uint64_t id = ax.platform_id();
  std::lock_guard lock(resolved_mu);
  const auto it = std::find_if(resolved.begin(), resolved.end(),
                               [&](const Resolved& r) { return r.platform == id; });
  if (it != resolved.end()) return it->found;
  const bool found = look_up(ax);
  resolved[next_slot] = {id, found};
  next_slot = (next_slot + 1) % resolved.size();
  return found;
}

std::optional<std::string> element_token(pelto::desktop::Accessibility& ax,
                                         const pelto::desktop::AxRef& element) {
  if (element.is_null() || !remote_token_calls(ax)) return std::nullopt;
  auto token = ax.remote_token_create(element);
  if (!token) return std::nullopt;
  const std::string_view bytes(reinterpret_cast<const char*>(token->data()), token->size());
  return std::string(kElementTokenPrefix) + pelto::encoding::hex_encode(bytes);
}

}  // namespace tendril::macos
