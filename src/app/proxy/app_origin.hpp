#pragma once
// The pages' own origin in its three spellings, and the tests built on it.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace pelto::app::proxy {

// The pages' scheme with host localhost, then https and http with the host "<scheme>.localhost",
// in the order a request URI is matched against them.
const std::array<std::string, 3>& app_origins();

// True for exactly one of the three origin texts (what a page sends as its Origin header).
bool is_app_origin(std::string_view origin);

// What follows the origin when `uri` begins with one of the three forms at a boundary (its end,
// "/", "?" or "#"); "app://localhostevil/" is not the pages' origin.
std::optional<std::string_view> strip_app_origin(std::string_view uri);

// True when a page loaded from `url` is on the application's own origin: one of the three forms,
// or a path of the embedded front end ("index.html", "/node-panel?tab=x").
bool is_app_page_url(std::string_view url);

}  // namespace pelto::app::proxy
