#include "app/proxy/app_origin.hpp"

#include <boost/url/parse.hpp>

#include "platform/framework/app.hpp"

namespace pelto::app::proxy {

const std::array<std::string, 3>& app_origins() {
  static const std::array<std::string, 3> kOrigins{
      std::string(framework::kAppScheme) + "://localhost",
      "https://" + std::string(framework::kAppScheme) + ".localhost",
      "http://" + std::string(framework::kAppScheme) + ".localhost",
  };
  return kOrigins;
}

bool is_app_origin(std::string_view origin) {
  for (const auto& o : app_origins()) {
    if (origin == o) return true;
  }
  return false;
}

std::optional<std::string_view> strip_app_origin(std::string_view uri) {
  for (const auto& o : app_origins()) {
    if (!uri.starts_with(o)) continue;
    auto rest = uri.substr(o.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#')
      return rest;
  }
  return std::nullopt;
}

bool is_app_page_url(std::string_view url) {
  if (strip_app_origin(url)) return true;
  // A network-path reference names another host even without a scheme.
  if (url.starts_with("//") || url.starts_with("\\\\")) return false;
  return !boost::urls::parse_absolute_uri(url).has_value();
}

}  // namespace pelto::app::proxy
