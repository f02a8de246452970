#pragma once
// The browser engine behind windows on external addresses. The application's own pages stay
// played by the page driver; a window on an http, https or about:blank address gets a real
// page from the engine the application installed, when it installed one.

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/result.hpp"

namespace pelto::framework {

struct ScreenshotOptions {
  std::string format = "png";     // "png" or "jpeg"
  std::optional<int> quality{};   // jpeg only, 0..100
  std::optional<double> width{};  // scaled to this width, keeping the aspect
};

// The script that calls the function `declaration` defines with these arguments.
inline std::string function_call_script(const std::string& declaration,
                                        const std::vector<nlohmann::ordered_json>& arguments) {
  std::string script = "(" + declaration + ")(";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) script += ',';
    script += arguments[i].dump();
  }
  return script + ")";
}

// One page of the engine; every operation fails once the page or its browser is gone.
class WebPage {
 public:
  virtual ~WebPage() = default;
  // Runs the script in the top frame and answers its value (promises are awaited).
  virtual void evaluate(std::string script,
                        std::function<void(Result<nlohmann::ordered_json>)> reply) = 0;
  // Calls the function `declaration` (a JavaScript function expression) defines with these
  // arguments in the top frame, answering as evaluate does. An engine that compiles a
  // declaration once for every call naming it overrides this.
  virtual void call_function(std::string declaration, std::vector<nlohmann::ordered_json> arguments,
                             std::function<void(Result<nlohmann::ordered_json>)> reply) {
    evaluate(function_call_script(declaration, arguments), std::move(reply));
  }
  virtual Result<> navigate(const std::string& url) = 0;
  // Runs on every later document of the top frame, before the page's own scripts.
  virtual Result<> add_init_script(const std::string& script) = 0;
  virtual Result<> set_viewport(double width, double height) = 0;
  // The visible page as image bytes, Base64-encoded.
  virtual void screenshot(ScreenshotOptions options,
                          std::function<void(Result<std::string>)> reply) = 0;
  virtual bool alive() const = 0;
  virtual void close() = 0;
};

struct WebPageSpec {
  std::string url;
  double width = 800;
  double height = 600;
  std::vector<std::string> init_scripts;  // installed before the first load
  // One of the application's own pages: it loads from the application's schemes (reached as
  // http://<scheme>.localhost) and calls its commands, both through the hooks.
  bool app_page = false;
};

// A load of an application page from one of the application's schemes.
struct AppFetchReply {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};

// A command an application page calls, and its one answer.
struct AppInvoke {
  std::string command;
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  std::optional<std::string> raw;  // raw bytes instead of arguments
  std::map<std::string, std::string> headers;
};
struct AppInvokeAnswer {
  bool ok = true;
  nlohmann::ordered_json value;    // the result, or the error text
  std::optional<std::string> raw;  // a raw answer instead of a result
};

// What a page reports back; called on the engine's own thread.
struct WebPageHooks {
  std::function<void(const std::string& url)> on_url;  // a main-frame navigation
  // An event the page emitted through its IPC object.
  std::function<void(const std::string& name, const nlohmann::ordered_json& payload)> on_event;
  // Application pages only.
  std::function<void(const std::string& uri, std::function<void(AppFetchReply)> reply)> on_fetch;
  std::function<void(AppInvoke call, std::function<void(AppInvokeAnswer)> answer)> on_invoke;
};

class WebEngine {
 public:
  virtual ~WebEngine() = default;
  virtual Result<std::shared_ptr<WebPage>> open(const WebPageSpec& spec, WebPageHooks hooks) = 0;
  // Ends the browser behind the pages; the application calls it before it exits.
  virtual void shutdown() {}
};

// http://, https:// and about:blank are external; the application's own scheme is not.
inline bool is_external_address(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://") || url == "about:blank";
}

}  // namespace pelto::framework
