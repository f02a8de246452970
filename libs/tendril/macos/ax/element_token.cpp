#include "tendril/macos/ax/element_token.hpp"

#include <cstdint>
#include <string_view>

#include "common/encoding/encoding.hpp"
#include "tendril/core/refs/identity.hpp"
#include "tendril/macos/ax/platform_lookup.hpp"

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

OncePerPlatform token_calls;

}  // namespace

bool remote_token_calls(pelto::desktop::Accessibility& ax) {
  return token_calls.get(ax, [&] { return look_up(ax); });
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
