#include "app/navigation/navigation_guard.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <optional>

#include "common/async/task.hpp"
#include "common/encoding/ascii.hpp"
#include "common/log/log.hpp"

namespace pelto::app::navigation {
namespace {

namespace fw = pelto::framework;

struct Origin {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  bool operator==(const Origin&) const = default;
};

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<Origin> origin_of(const boost::urls::url_view& u) {
  Origin o;
  o.scheme = pelto::encoding::ascii_lower(u.scheme());
  if (u.has_authority() && !u.encoded_host().empty())
    o.host = pelto::encoding::ascii_lower(u.host());
  if (u.has_port()) {
    if (u.port().empty()) {
      o.port = default_port(o.scheme);
    } else {
      auto n = u.port_number();
      // A port that does not fit in 16 bits makes the URL invalid.
      if (n == 0 && u.port() != "0") return std::nullopt;
      o.port = n;
    }
  } else {
    o.port = default_port(o.scheme);
  }
  return o;
}

std::optional<Origin> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  return origin_of(*parsed);
}

}  // namespace

bool is_workbench_path(std::string_view path) {
  return path == "/workbench" || path.starts_with("/workbench/");
}

bool same_origin(std::string_view a, std::string_view b) {
  auto oa = origin_of(a);
  auto ob = origin_of(b);
  return oa && ob && *oa == *ob;
}

bool desktop_navigation_guard(fw::Window& window, const std::string& url, const ProxyState& proxy,
                              proxy::BackgroundTasks& tasks) {
  if (window.label() != "main") return true;
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !is_workbench_path(parsed->encoded_path())) return true;
  auto target = origin_of(*parsed);
  auto own = origin_of(std::string(fw::kAppScheme) + "://localhost/");
  if (!target || !own) return true;
  auto api = origin_of(proxy.snapshot().api_base_url);
  if (!api) return true;
  bool block = (target->scheme == "http" || target->scheme == "https") && *target == *api &&
               !(*target == *own);
  if (!block) return true;

  auto app = &window.app();
  auto task = [](fw::App* app, std::string url) -> pelto::async::Task<void> {
    if (auto r = app->emit_to("main", std::string(kBlockedLinkEvent), fw::Json(url)); !r) {
      pelto::log::get("app::desktop_navigation")
          ->warn("[desktop-navigation] failed to emit blocked link event: {}", r.error().message);
    }
    co_return;
  }(app, url);
  tasks.start(std::move(task), "emit_blocked_link");
  return false;
}

fw::Plugin navigation_plugin(std::shared_ptr<ProxyState> proxy,
                             std::shared_ptr<proxy::BackgroundTasks> tasks) {
  fw::Plugin plugin;
  plugin.name = std::string(kPluginName);
  plugin.on_navigation = [proxy = std::move(proxy), tasks = std::move(tasks)](
                             fw::Window& w, const std::string& url) {
    return desktop_navigation_guard(w, url, *proxy, *tasks);
  };
  return plugin;
}

}  // namespace pelto::app::navigation
