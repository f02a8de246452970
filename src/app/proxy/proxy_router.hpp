#pragma once
// The handler of the pages' own scheme: built-in documents, API forwarding with the bearer
// token, the embedded front end, and forwarding of whatever the front end does not have.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/proxy/background_tasks.hpp"
#include "app/proxy/proxy_state.hpp"
#include "platform/framework/app.hpp"

namespace pelto::app::proxy {

// The largest upstream body handed back to the pages.
inline constexpr std::size_t kMaxProxyResponseBytes = 104'857'600;

// Forwarded path prefixes, matched case-sensitively in this order.
inline constexpr std::array<std::string_view, 7> kApiPrefixes{
    "/api/", "/openapi/", "/plugins/", "/storage/", "/cdn/", "/avatar/", "/engine/"};
inline constexpr std::string_view kMcpPrefix = "/api/v1/mcp/";
inline constexpr std::string_view kAppRuntimePath = "/__pelto_app_runtime__";
inline constexpr std::string_view kHtmlPreviewPath = "/__pelto_html_preview__";

// The built-in documents; a builder giving nothing means the document cannot be assembled.
struct BuiltinDocuments {
  std::function<std::optional<std::string>()> app_runtime;
  std::function<std::optional<std::string>()> html_preview;
};
// The application's own: the mini-app runtime and HTML preview shells of app/shell_documents.
BuiltinDocuments shell_builtin_documents();

struct ProxyRouterOptions {
  std::shared_ptr<ProxyState> state;
  std::shared_ptr<BackgroundTasks> tasks;  // where forwarding runs
  BuiltinDocuments documents;
};

// The scheme handler installed for the pages' own scheme.
framework::SchemeHandler make_proxy_router(ProxyRouterOptions options);

// The path with its query: the rest after one of the pages' origins, else the parsed URI's
// path and query, else the whole text.
std::string request_path_text(std::string_view uri);
// The path text up to its first "?" or "#"; "/" when that is empty.
std::string routing_path(std::string_view path_text);

// The upstream address for a path text: the base URL parsed (http or https with a host), the
// path text's path appended to the base's path and its query set, on the parsed URL.
framework::Result<std::string> upstream_url(std::string_view base_url, std::string_view path_text);

struct ForwardRequest {
  std::string path_text;
  std::string method = "GET";
  framework::Headers headers;
  std::string body;
  // Only the pages' own origin gets the bearer token.
  bool attach_token = false;
};

// Sends the request upstream and builds the pages' response; the error text otherwise.
// A body over the limit gives the 413 response, not an error.
framework::Result<framework::SchemeResponse> proxy_forward(const ProxyFields& snapshot,
                                                           const ForwardRequest& request);

framework::SchemeResponse plain_text_response(int status, std::string text);

}  // namespace pelto::app::proxy
