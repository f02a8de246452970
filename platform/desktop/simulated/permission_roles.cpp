#include "platform/desktop/simulated/permission_roles.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/desktop/simulated/simulated_services.hpp"

namespace pelto::desktop {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kHelperVariables[] = {
    "TENDRIL_PERMISSION_HELPER",          "TENDRIL_PERMISSION_OPERATION",
    "TENDRIL_PERMISSION_TOKEN",           "TENDRIL_PERMISSION_PARENT_PID",
    "TENDRIL_PERMISSION_PARENT_INSTANCE", "TENDRIL_PERMISSION_EXECUTABLE"};
constexpr const char* kGuideVariables[] = {
    "TENDRIL_PERMISSION_GUIDE", "TENDRIL_PERMISSION_GUIDE_LOCK", "TENDRIL_PERMISSION_GUIDE_HOST"};

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

int reject(const std::string& reason) {
  std::fputs(reason.c_str(), stderr);
  return kPermissionHelperRefused;
}

bool is_token(const std::string& token) {
  return token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Prompts as the system would, and grants when the scene says the user does.
bool prompt(SimulatedPermissions& permissions, const std::string& operation) {
  SimulatedPermissions::Script script = permissions.script();
  bool granted = false;
  if (operation == "accessibility") {
    granted = permissions.accessibility_trusted(true);
    if (!granted && script.grant_on_request) script.accessibility = granted = true;
  } else if (operation == "screen_recording") {
    granted = permissions.request_screen_capture();
    if (!granted && script.grant_on_request)
      script.screen_preflight = script.screen_request = granted = true;
  } else {
    AeDesc target;
    static constexpr std::string_view kSystemEvents = "com.apple.systemevents";
    if (permissions.ae_create_desc(kTypeApplicationBundleID, kSystemEvents.data(),
                                   kSystemEvents.size(), target) == kAeNoErr) {
      granted = permissions.ae_determine_permission_to_automate_target(
                    target, kTypeWildCard, kTypeWildCard, true) == kAeNoErr;
      (void)permissions.ae_dispose_desc(target);
    }
    if (!granted && script.grant_on_request) {
      script.automation = kAeNoErr;
      granted = true;
    }
  }
  permissions.set_script(script);
  return granted;
}

}  // namespace

int permission_helper_role() {
  auto permissions = simulated_permissions();
  const auto folder = permissions->store_folder();
  if (folder) {
    json record = json::object();
    for (const char* name : kHelperVariables) record[name] = variable(name);
    std::ofstream(*folder / kPermissionHelperLog, std::ios::app) << record.dump() << "\n";
  }
  const std::string operation = variable("TENDRIL_PERMISSION_OPERATION");
  const std::string token = variable("TENDRIL_PERMISSION_TOKEN");
  if (variable("TENDRIL_PERMISSION_HELPER") != "v1") return reject("unsupported helper protocol");
  if (operation != "accessibility" && operation != "screen_recording" && operation != "automation")
    return reject("unknown permission operation");
  if (!is_token(token)) return reject("malformed correlation token");
  const SimulatedPermissions::Script script = permissions->script();
  if (script.helper_reply == "reject") return reject(script.helper_reason);

  json reply{{"version", 1}, {"token", token}, {"operation", operation}};
  reply["granted"] = prompt(*permissions, operation);
  const std::string& fault = script.helper_reply;
  if (fault == "wrong_operation")
    reply["operation"] = operation == "accessibility" ? "screen_recording" : "accessibility";
  if (fault == "fifth_member") reply["prompted"] = true;
  if (fault == "version_2") reply["version"] = 2;
  if (fault == "other_token") reply["token"] = std::string(64, 'f');
  std::string text = reply.dump();
  if (fault == "two_values") text += "\n" + reply.dump();
  if (fault == "oversized") text.resize(5000, ' ');
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int permission_guide_role() {
  const auto folder = simulated_permissions()->store_folder();
  if (!folder) return 0;
  json record = json::object();
  for (const char* name : kGuideVariables) record[name] = variable(name);
  record["pid"] = ::getpid();
  // The inherited descriptor's lock is this process's while its open file is shared.
  const int fd = std::atoi(variable("TENDRIL_PERMISSION_GUIDE_LOCK").c_str());
  record["lock_held"] = fd > 2 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  {
    const auto temporary = *folder / (std::string(kPermissionGuideRecord) + ".part");
    std::ofstream(temporary) << record.dump();
    std::error_code ec;
    fs::rename(temporary, *folder / kPermissionGuideRecord, ec);
  }
  std::error_code ec;
  while (fs::exists(*folder, ec) && !fs::exists(*folder / kPermissionGuideLeave, ec))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}

}  // namespace pelto::desktop
