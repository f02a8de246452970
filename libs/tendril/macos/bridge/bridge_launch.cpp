// The bridge's launch and termination: opening an application from a JSON request with a
// completion that the workspace calls on a thread of its own, liveness and launch progress of a
// running application, and termination guarded by the caller's identity predicate.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "tendril/macos/bridge/bridge_framework.hpp"
#include "tendril/macos/bridge/tendril_bridge.hpp"

namespace tendril::macos::bridge {

namespace {

using nlohmann::json;

// Calls the release function with the user data unless that happened already, then frees the
// box; a null box is ignored.
void release_through(TendrilReleaseBox* box) {
  if (!box) return;
  if (!box->released) {
    box->released = 1;
    if (box->release) box->release(box->user_data);
  }
  std::free(box);
}

// One launch's context: its death releases the caller's user data, exactly once, when the last
// holder (the workspace's completion handler, or the bridge on a failure path) lets it go.
class TendrilLaunchContext {
 public:
  TendrilLaunchContext(TendrilReleaseBox* box, TendrilLaunchCompletion completion)
      : release_box_(box), completion_(completion) {}
  ~TendrilLaunchContext() {
    try {
      release_through(release_box_);
    } catch (...) {
    }
    release_box_ = nullptr;
  }
  TendrilLaunchContext(const TendrilLaunchContext&) = delete;
  TendrilLaunchContext& operator=(const TendrilLaunchContext&) = delete;

  bool holds_box() const { return release_box_ != nullptr; }
  void complete(const TendrilLaunchResult& result) const {
    if (completion_) completion_(release_box_ ? release_box_->user_data : nullptr, &result);
  }
  void fail(std::uint8_t code, bool reached_workspace, const std::string& message) const {
    TendrilLaunchResult result{};
    result.terminated = 1;
    result.reached_workspace = reached_workspace ? 1 : 0;
    result.failure_code = code;
    result.message = message.c_str();
    result.message_len = message.size();
    complete(result);
  }

 private:
  TendrilReleaseBox* release_box_;
  TendrilLaunchCompletion completion_;
};

bool json_flag(const json& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return false;
}

// The request's three required fields, or nothing when any has the wrong shape.
bool read_fields(const json& request, std::string& identifier, dt::NsOpenConfiguration& config) {
  const auto id = request.find("identifier");
  const auto args = request.find("arguments");
  const auto env = request.find("environment");
  if (id == request.end() || !id->is_string() || args == request.end() || !args->is_array() ||
      env == request.end() || !env->is_object()) {
    return false;
  }
  for (const auto& a : *args) {
    if (!a.is_string()) return false;
    config.arguments.push_back(a.get<std::string>());
  }
  for (auto it = env->begin(); it != env->end(); ++it) {
    if (!it.value().is_string()) return false;
    config.environment[it.key()] = it.value().get<std::string>();
  }
  identifier = id->get<std::string>();
  return true;
}

// The completion handler the workspace holds: it keeps the context alive until it is let go.
dt::NsOpenCompletion completion_handler(std::shared_ptr<TendrilLaunchContext> context) {
  return
      [context](std::shared_ptr<dt::NsRunningApplication> app, std::optional<dt::NsError> error) {
        try {
          if (error || !app) {
            context->fail(kLaunchServicesFailed, true,
                          error && error->localized_description
                              ? *error->localized_description
                              : std::string("Launch Services returned no application"));
            return;
          }
          TendrilLaunchResult result{};
          result.application = app.get();
          result.pid = app->process_identifier();
          const auto date = app->launch_date();
          result.launch_time = date ? *date : 0;
          result.terminated = app->terminated() ? 1 : 0;
          result.reached_workspace = 1;
          context->complete(result);
        } catch (const dt::NsException& e) {
          context->fail(kLaunchException, true, exception_reason(e, "Launch callback exception"));
        } catch (...) {
          context->fail(kLaunchException, true, "Launch callback exception");
        }
      };
}

// From the request bytes to the workspace; a request that fails on the way is reported to the
// completion here, on the caller's thread.
void open_request(const std::shared_ptr<TendrilLaunchContext>& context, const std::uint8_t* request,
                  std::size_t request_len) {
  json parsed;
  std::optional<std::string> parse_error;
  try {
    const char* text = reinterpret_cast<const char*>(request);
    parsed = json::parse(text ? text : "", text ? text + request_len : nullptr);
  } catch (const json::parse_error& e) {
    parse_error = e.what();
  }
  if (parse_error || !parsed.is_object()) {
    context->fail(kLaunchInvalidRequest, false, parse_error.value_or("Invalid launch request"));
    return;
  }
  std::string identifier;
  dt::NsOpenConfiguration config;
  if (!read_fields(parsed, identifier, config)) {
    context->fail(kLaunchInvalidRequest, false, "Invalid launch request fields");
    return;
  }
  auto workspace = shared_workspace();
  const std::optional<std::string> url =
      json_flag(parsed, "bundle_id")
          ? workspace->url_for_application_with_bundle_identifier(identifier)
          : workspace->full_path_for_application(identifier);
  if (!url) {
    context->fail(kLaunchBundleNotFound, false, "Application bundle was not found");
    return;
  }
  config.activates = json_flag(parsed, "activates");
  config.prompts_user_if_needed = json_flag(parsed, "prompts");
  config.allows_running_application_substitution = json_flag(parsed, "substitution");
  config.creates_new_application_instance = json_flag(parsed, "new_instance");
  workspace->open_application(*url, config, completion_handler(context));
}

}  // namespace

}  // namespace tendril::macos::bridge

using namespace tendril::macos;
using namespace tendril::macos::bridge;

extern "C" bool tendril_open_application(const std::uint8_t* request, std::size_t request_len,
                                         void* user_data, TendrilLaunchCompletion completion,
                                         TendrilRelease release) {
  auto* box = static_cast<TendrilReleaseBox*>(std::calloc(1, sizeof(TendrilReleaseBox)));
  if (!box) {
    if (release) release(user_data);
    return false;
  }
  box->user_data = user_data;
  box->release = release;
  std::shared_ptr<TendrilLaunchContext> context;
  try {
    context = std::make_shared<TendrilLaunchContext>(box, completion);
  } catch (...) {
    release_through(box);
    return false;
  }
  try {
    open_request(context, request, request_len);
    return true;
  } catch (const dt::NsException& e) {
    if (!context->holds_box()) return false;
    context->fail(kLaunchException, false, exception_reason(e, "Launch bridge exception"));
    return true;
  } catch (...) {
    if (!context->holds_box()) return false;
    context->fail(kLaunchException, false, "Launch bridge exception");
    return true;
  }
}

extern "C" bool tendril_running_application_is_live(const void* application, std::int32_t pid) {
  if (!application) return false;
  try {
    const auto* app = static_cast<const dt::NsRunningApplication*>(application);
    return !app->terminated() && app->process_identifier() == pid;
  } catch (...) {
    return false;
  }
}

extern "C" std::int32_t tendril_app_finished_launching(std::int32_t pid) {
  try {
    auto app = shared_workspace()->running_application_with_pid(pid);
    if (!app) return -1;
    return app->finished_launching() ? 1 : 0;
  } catch (...) {
    return -1;
  }
}

extern "C" std::uint16_t tendril_terminate_application(std::int32_t pid, bool force,
                                                       TendrilIdentityPredicate predicate,
                                                       double expected_launch_time) {
  bool sent = false;
  auto word = [&](std::uint8_t status) {
    return static_cast<std::uint16_t>((sent ? 0x100 : 0) | status);
  };
  try {
    auto app = shared_workspace()->running_application_with_pid(pid);
    if (!app) return word(kTerminateNoApplication);
    const auto date = app->launch_date();
    const double actual = date ? *date : 0;
    if (!predicate || predicate(date.has_value(), expected_launch_time, actual))
      return word(kTerminateIdentityRefused);
    sent = true;
    const bool accepted = force ? app->force_terminate() : app->terminate();
    return word(accepted ? kTerminateAccepted : kTerminateRefused);
  } catch (...) {
    return word(kTerminateException);
  }
}
