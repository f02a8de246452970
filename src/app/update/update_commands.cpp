#include "app/update/update_commands.hpp"

#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/net/upstream_http.hpp"
#include "app/update/updater.hpp"
#include "common/encoding/ascii.hpp"
#include "common/log/log.hpp"

namespace pelto::app::update {
namespace {

namespace fw = pelto::framework;
using Fail = std::unexpected<framework::AppError>;

// The release key; its secret half is kept outside the repository.
constexpr std::string_view kReleaseKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzdCNThEOUJFMDlBQjMzNgpSV1EyczVyZ200MjF"
    "OOER2QkliSGt5QUlXWDJnaVhvRTROZk41anE2VFhRdHFRTXkwQTNSTUpUdgo=";

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("app::updater"); }

std::string trim(std::string_view s) { return std::string(pelto::encoding::trim_ascii_space(s)); }

struct Built {
  UpdaterOptions options;
  boost::urls::url endpoint;
  std::optional<std::string> authorization;
};

framework::Result<Built> build_runtime_updater(const UpdateSettings& settings,
                                               const std::string& endpoint_text,
                                               const std::optional<std::string>& auth) {
  auto endpoint = trim(endpoint_text);
  // The facility fills the placeholders in before the request; the address is checked as filled.
  std::string filled = endpoint;
  for (const char* p : {"{{current_version}}", "{{target}}", "{{arch}}", "{{bundle_type}}"}) {
    for (auto at = filled.find(p); at != std::string::npos; at = filled.find(p))
      filled.replace(at, std::strlen(p), "x");
  }
  auto parsed = boost::urls::parse_absolute_uri(filled);
  if (!parsed) return Fail("Invalid update endpoint: " + parsed.error().message());
  const auto scheme = pelto::encoding::ascii_lower(parsed->scheme());
  if ((scheme != "http" && scheme != "https") || parsed->encoded_host().empty())
    return Fail("Invalid update endpoint: the endpoint must be an http or https URL with a host");
  Built b;
  b.endpoint = *parsed;
  b.options.endpoint = endpoint;
  b.options.public_key = settings.public_key;
  b.options.current_version = settings.current_version;
  b.options.timeout = settings.timeout;
  b.options.no_proxy = is_private_network_host(filled);
  if (auth) {
    auto value = trim(*auth);
    if (!value.empty()) {
      for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F)
          return Fail(std::string("Invalid authorization header: failed to parse header value"));
      }
      b.options.headers["Authorization"] = value;
      b.authorization = value;
    }
  }
  return b;
}

std::string origin_of(const boost::urls::url_view& u) {
  std::string port(u.port());
  const auto scheme = pelto::encoding::ascii_lower(u.scheme());
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  return scheme + "://" + pelto::encoding::ascii_lower(u.encoded_host()) +
         (port.empty() ? "" : ":" + port);
}

void emit_update_progress(fw::App& app, std::uint64_t downloaded,
                          std::optional<std::uint64_t> total, bool finished) {
  (void)app.emit(std::string(kUpdateProgressEvent),
                 fw::Json{{"downloaded", downloaded},
                          {"total", total ? fw::Json(*total) : fw::Json(nullptr)},
                          {"finished", finished}});
}

std::atomic<bool> g_installing{false};

}  // namespace

UpdateSettings update_settings_from_environment(std::string current_version) {
  UpdateSettings s;
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  s.public_key = env("PELTO_UPDATE_PUBLIC_KEY").value_or(std::string(kReleaseKey));
  if (auto dir = env("PELTO_INSTALL_DIR")) {
    s.install_dir = *dir;
  } else {
    std::error_code ec;
    s.install_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  }
  s.placeholder_host = env("PELTO_UPDATE_PLACEHOLDER_HOST").value_or("download.pelto.invalid");
  s.current_version = std::move(current_version);
  return s;
}

fw::Result<fw::Json> check_runtime_update(const UpdateSettings& settings,
                                          const std::string& endpoint,
                                          const std::optional<std::string>& auth) {
  logger()->info("[updater] check endpoint={}", endpoint);
  auto built = build_runtime_updater(settings, endpoint, auth);
  if (!built) return Fail(built.error());
  auto offer = check_for_update(built->options);
  if (!offer) {
    logger()->error("[updater] check failed: {}", offer.error().message);
    return Fail(offer.error());
  }
  if (!*offer) {
    logger()->info("[updater] no update available");
    return fw::Json(nullptr);
  }
  const auto& o = **offer;
  logger()->info("[updater] update available version={} download_url={}", o.version,
                 o.download_url);
  auto forced = o.raw.find("forced");
  return fw::Json{{"version", o.version},
                  {"notes", o.notes ? fw::Json(*o.notes) : fw::Json(nullptr)},
                  {"date", o.date ? fw::Json(*o.date) : fw::Json(nullptr)},
                  {"forced", forced != o.raw.end() && forced->is_boolean() && forced->get<bool>()}};
}

fw::Result<fw::Json> install_runtime_update(fw::App& app, const UpdateSettings& settings,
                                            const std::string& endpoint,
                                            const std::string& server_url,
                                            const std::optional<std::string>& auth,
                                            const std::optional<std::string>& expected_version) {
  // Two installs would replace the folder together.
  if (g_installing.exchange(true)) return Fail(std::string("An update install is already running"));
  struct Release {
    ~Release() { g_installing = false; }
  } release;
  logger()->info("[updater] install endpoint={}", endpoint);
  auto built = build_runtime_updater(settings, endpoint, auth);
  if (!built) return Fail(built.error());
  auto offer = check_for_update(built->options);
  if (!offer) {
    logger()->error("[updater] install check failed: {}", offer.error().message);
    return Fail(offer.error());
  }
  if (!*offer) return Fail(std::string("No update available"));
  auto& o = **offer;

  std::string download = o.download_url;
  auto download_url = boost::urls::parse_absolute_uri(download);
  std::optional<boost::urls::url> server;
  {
    const std::string trimmed_server = trim(server_url);
    auto parsed = boost::urls::parse_absolute_uri(trimmed_server);
    if (parsed) server = boost::urls::url(*parsed);
    if (download_url &&
        pelto::encoding::ascii_lower(download_url->encoded_host()) == settings.placeholder_host) {
      if (!parsed)
        return Fail("Invalid server URL '" + server_url + "': " + parsed.error().message());
      std::string reference(download_url->encoded_path());
      if (download_url->has_query()) reference += "?" + std::string(download_url->encoded_query());
      auto ref = boost::urls::parse_relative_ref(reference);
      boost::urls::url rebased;
      if (!ref) return Fail("Failed to rebase download URL: " + ref.error().message());
      if (auto r = boost::urls::resolve(*parsed, *ref, rebased); !r)
        return Fail("Failed to rebase download URL: " + r.error().message());
      download = std::string(rebased.buffer());
      download_url = boost::urls::parse_absolute_uri(download);
    }
  }
  logger()->info("[updater] installing version={} download_url={}", o.version, download);
  if (expected_version && !expected_version->empty() && *expected_version != o.version) {
    return Fail("Update changed from " + *expected_version + " to " + o.version +
                ". Please check again.");
  }

  InstallRequest request;
  request.url = download;
  request.install_dir = settings.install_dir;
  // The token goes only where it came from: the endpoint's or the server's own origin, and over
  // plain http only to a private host.
  if (built->authorization && download_url) {
    const auto origin = origin_of(*download_url);
    bool same = origin == origin_of(built->endpoint) || (server && origin == origin_of(*server));
    bool plain = pelto::encoding::ascii_lower(download_url->scheme()) == "http";
    if (same && (!plain || is_private_network_host(download)))
      request.headers["Authorization"] = *built->authorization;
  }
  std::uint64_t downloaded = 0;
  request.on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
    downloaded += chunk;
    emit_update_progress(app, downloaded, total, false);
  };
  request.on_done = [&] { emit_update_progress(app, downloaded, std::nullopt, true); };
  auto options = built->options;
  options.no_proxy = is_private_network_host(download);
  if (auto r = download_and_install(options, o, request); !r) {
    logger()->error("[updater] download_and_install failed: {}", r.error().message);
    return Fail(r.error());
  }
  return fw::Json(nullptr);
}

}  // namespace pelto::app::update
