#include "app/proxy/proxy_router.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <exception>
#include <utility>

#include "app/net/upstream_http.hpp"
#include "app/proxy/app_origin.hpp"
#include "app/shell_documents/builtin_documents.hpp"
#include "common/async/blocking.hpp"
#include "common/encoding/ascii.hpp"
#include "common/log/log.hpp"

namespace pelto::app::proxy {
namespace {

namespace fw = pelto::framework;

using pelto::encoding::ascii_lower;

bool printable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// RFC 9110 token characters: what a method name may be made of.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// `name` in lower case.
const std::string* find_header(const fw::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (ascii_lower(k) == name) return &v;
  }
  return nullptr;
}

// The request comes from the pages' own origin: its Origin header says so, or, without one,
// the window that sent it shows a page of the embedded front end.
bool from_app_origin(fw::App& app, const fw::SchemeRequest& request) {
  if (const auto* origin = find_header(request.headers, "origin")) return is_app_origin(*origin);
  auto window = app.window(request.window_label);
  return window && is_app_page_url(window->url());
}

std::optional<fw::Asset> lookup_embedded_asset(fw::App& app, std::string_view routing) {
  if (routing == "/") return app.assets().get("index.html");
  auto first = routing.find_first_not_of('/');
  return app.assets().get(first == std::string_view::npos ? std::string_view()
                                                          : routing.substr(first));
}

fw::SchemeResponse asset_response(fw::Asset asset) {
  fw::SchemeResponse r{200, {{"content-type", asset.mime_type}}, std::move(asset.bytes)};
  if (asset.content_security_policy)
    r.headers["content-security-policy"] = *asset.content_security_policy;
  return r;
}

fw::SchemeResponse builtin_response(const std::function<std::optional<std::string>()>& build,
                                    std::string_view failure) {
  std::optional<std::string> document;
  if (build) {
    try {
      document = build();
    } catch (const std::exception&) {
      document.reset();
    }
  }
  if (!document) return plain_text_response(500, std::string(failure));
  return fw::SchemeResponse{200,
                            {{"content-type", "text/html; charset=utf-8"},
                             {"cache-control", "no-store"},
                             {"x-content-type-options", "nosniff"}},
                            std::move(*document)};
}

void start_forward(const ProxyRouterOptions& options, std::string label, ForwardRequest request,
                   fw::SchemeResponder responder) {
  auto snapshot = options.state->snapshot();
  auto task = [](ProxyFields snapshot, std::string label, ForwardRequest request,
                 fw::SchemeResponder responder) -> pelto::async::Task<void> {
    auto op = pelto::async::run_blocking(
        [&snapshot, &request] { return proxy_forward(snapshot, request); });
    auto result = co_await std::move(op);
    if (result) {
      responder.respond(std::move(*result));
    } else {
      pelto::log::get("app::proxy")
          ->error("{}{} — {}", label, request.path_text, result.error().message);
      responder.respond(plain_text_response(502, "Proxy error: " + result.error().message));
    }
  }(std::move(snapshot), label, std::move(request), std::move(responder));
  options.tasks->start(std::move(task), "proxy_forward");
}

void route(const ProxyRouterOptions& options, fw::App& app, fw::SchemeRequest request,
           fw::SchemeResponder responder) {
  auto path_text = request_path_text(request.uri);
  auto routing = routing_path(path_text);

  if (routing == kAppRuntimePath) {
    responder.respond(
        builtin_response(options.documents.app_runtime, "Failed to build app runtime"));
    return;
  }
  if (routing == kHtmlPreviewPath) {
    responder.respond(
        builtin_response(options.documents.html_preview, "Failed to build HTML preview"));
    return;
  }

  bool own_origin = from_app_origin(app, request);
  auto forward = [&](std::string label) {
    ForwardRequest f{std::move(path_text), std::move(request.method), std::move(request.headers),
                     std::move(request.body), own_origin};
    start_forward(options, std::move(label), std::move(f), std::move(responder));
  };

  for (auto prefix : kApiPrefixes) {
    if (routing.starts_with(prefix)) {
      // The API answers with the user's rights; another origin must not borrow them.
      if (!own_origin) {
        responder.respond(plain_text_response(
            403, "Forbidden: the API is only served to the application's own pages"));
        return;
      }
      forward("[proxy] ");
      return;
    }
  }

  if (auto asset = lookup_embedded_asset(app, routing)) {
    responder.respond(asset_response(std::move(*asset)));
    return;
  }
  auto slash = routing.rfind('/');
  auto last = slash == std::string::npos ? std::string_view(routing)
                                         : std::string_view(routing).substr(slash + 1);
  if (last.empty() || last.find('.') == std::string_view::npos) {
    if (auto index = lookup_embedded_asset(app, "/")) {
      responder.respond(asset_response(std::move(*index)));
      return;
    }
  }
  forward("[proxy:fallback] ");
}

}  // namespace

BuiltinDocuments shell_builtin_documents() {
  return {[] { return std::optional<std::string>(shell_documents::app_runtime_document()); },
          [] { return std::optional<std::string>(shell_documents::html_preview_document()); }};
}

fw::SchemeResponse plain_text_response(int status, std::string text) {
  return fw::SchemeResponse{status, {{"content-type", "text/plain"}}, std::move(text)};
}

std::string request_path_text(std::string_view uri) {
  if (auto rest = strip_app_origin(uri)) return std::string(*rest);
  if (auto parsed = boost::urls::parse_uri_reference(uri)) {
    std::string out(parsed->encoded_path());
    if (parsed->has_query()) {
      out += '?';
      out += parsed->encoded_query();
    }
    return out;
  }
  return std::string(uri);
}

std::string routing_path(std::string_view path_text) {
  auto end = path_text.find_first_of("?#");
  std::string out(path_text.substr(0, end));
  if (out.empty()) out = "/";
  return out;
}

framework::Result<std::string> upstream_url(std::string_view base_url, std::string_view path_text) {
  if (!path_text.starts_with('/'))
    return std::unexpected(std::string("the request path does not begin with \"/\""));
  auto parsed = boost::urls::parse_absolute_uri(base_url);
  if (!parsed)
    return std::unexpected("invalid upstream URL " + std::string(base_url) + ": " +
                           parsed.error().message());
  auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return std::unexpected("upstream URL " + std::string(base_url) + " is not http or https");
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return std::unexpected("upstream URL " + std::string(base_url) + " has no host");
  }
  auto cut = path_text.find('#');
  auto text = path_text.substr(0, cut);
  auto q = text.find('?');
  std::string path(parsed->encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += text.substr(0, q);
  try {
    boost::urls::url url(*parsed);
    url.remove_fragment();
    url.set_encoded_path(path);
    if (q == std::string_view::npos) {
      url.remove_query();
    } else {
      url.set_encoded_query(text.substr(q + 1));
    }
    if (url.encoded_host() != parsed->encoded_host()) {
      return std::unexpected(std::string("the request path changed the upstream host"));
    }
    return std::string(url.buffer());
  } catch (const std::exception& e) {
    return std::unexpected("invalid request path: " + std::string(e.what()));
  }
}

framework::Result<fw::SchemeResponse> proxy_forward(const ProxyFields& snapshot,
                                                    const ForwardRequest& request) {
  bool mcp =
      request.path_text.starts_with(kMcpPrefix) && snapshot.mcp_base_url && snapshot.mcp_client;
  const auto& base = mcp ? *snapshot.mcp_base_url : snapshot.api_base_url;
  const auto& client = mcp ? snapshot.mcp_client : snapshot.api_client;
  if (!client) return std::unexpected(std::string("no upstream HTTP client"));
  auto url = upstream_url(base, request.path_text);
  if (!url) return std::unexpected(url.error());
  if (!is_token(request.method)) return std::unexpected("invalid HTTP method " + request.method);

  HttpRequest out;
  out.method = request.method;
  out.url = std::move(*url);
  out.body = request.body;
  out.max_response_bytes = kMaxProxyResponseBytes;
  bool has_authorization = false;
  for (const auto& [name, value] : request.headers) {
    const auto lower = ascii_lower(name);
    // The length is the client's to state, from the body it actually sends.
    if (lower == "host" || lower == "origin" || lower == "accept-encoding" ||
        lower == "content-length") {
      continue;
    }
    if (!printable_header_value(value)) continue;
    if (lower == "authorization") has_authorization = true;
    out.headers.emplace_back(name, value);
  }
  if (!has_authorization && request.attach_token && snapshot.auth_token) {
    out.headers.emplace_back("Authorization", "Bearer " + *snapshot.auth_token);
  }

  auto upstream = client->perform(out);
  if (!upstream) {
    if (upstream.error().kind == fw::AppErrorKind::TooLarge)
      return plain_text_response(413, "Response too large");
    return std::unexpected(upstream.error());
  }
  if (upstream->body.size() > kMaxProxyResponseBytes)
    return plain_text_response(413, "Response too large");

  fw::SchemeResponse response;
  response.status = static_cast<int>(upstream->status);
  for (auto& [name, value] : upstream->headers) {
    const auto lower = ascii_lower(name);
    if (lower == "transfer-encoding" || lower == "connection" || lower == "keep-alive") continue;
    if (!printable_header_value(value)) continue;
    // The framework's response keeps one value per name: repeats are joined as HTTP allows.
    auto [it, inserted] = response.headers.emplace(name, value);
    if (!inserted) it->second += ", " + value;
  }
  response.body = std::move(upstream->body);
  return response;
}

fw::SchemeHandler make_proxy_router(ProxyRouterOptions options) {
  auto shared = std::make_shared<const ProxyRouterOptions>(std::move(options));
  return [shared](fw::App& app, fw::SchemeRequest request, fw::SchemeResponder responder) {
    route(*shared, app, std::move(request), std::move(responder));
  };
}

}  // namespace pelto::app::proxy
