// Stand-in for the system's lsappinfo over the running applications of the simulated desktop
// (the live desktop's state beside PELTO_DESKTOP_SCENE): "list" prints one block per
// application, "front" the frontmost application's serial number (nothing when none is in
// front), and "info [-only key]... serial" its bundle id, display name and pid, as lsappinfo
// writes them. A serial is "ASN:0x0-0x" and the pid in hex, the trailing colon optional.

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/desktop/scene/scene.hpp"
#include "tool_log.hpp"
#include "tool_script.hpp"

namespace {

using namespace pelto::desktop;

std::string serial_of(const SceneApplication& app) {
  return fmt::format("ASN:0x0-0x{:x}:", static_cast<std::uint32_t>(app.pid));
}

const SceneApplication* by_serial(const Scene& scene, std::string serial) {
  if (!serial.empty() && serial.back() != ':') serial += ':';
  for (const auto& a : scene.running) {
    if (serial_of(a) == serial) return &a;
  }
  return nullptr;
}

std::string quoted_or_null(const std::optional<std::string>& text) {
  return text ? "\"" + *text + "\"" : "[ NULL ]";
}

void list(const Scene& scene) {
  int n = 0;
  for (const auto& a : scene.running) {
    const bool front = scene.frontmost_pid == a.pid;
    fmt::print(
        "{}) \"{}\" {}\n    bundleID={}\n    bundle path=\"{}\"\n    executable path=\"{}\"\n"
        "    pid = {} type=\"{}\" flavor=3 Version=\"1.0\" fileType=\"APPL\" creator=\"????\" "
        "Arch=x86_64\n\n",
        ++n, a.name, serial_of(a), quoted_or_null(a.bundle_id), a.bundle_path, a.executable, a.pid,
        front ? "Foreground" : "Background");
  }
}

int info(const Scene& scene, const std::vector<std::string>& args) {
  std::vector<std::string> keys;
  std::string serial;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-only" && i + 1 < args.size()) {
      keys.push_back(args[++i]);
    } else {
      serial = args[i];
    }
  }
  const SceneApplication* app = by_serial(scene, serial);
  if (!app) return 0;  // an unknown serial answers nothing
  if (keys.empty()) keys = {"name", "bundleid", "pid"};
  for (const auto& key : keys) {
    if (key == "bundleid")
      fmt::print("\"CFBundleIdentifier\"={}\n", quoted_or_null(app->bundle_id));
    if (key == "name") fmt::print("\"LSDisplayName\"=\"{}\"\n", app->name);
    if (key == "pid") fmt::print("\"pid\"={}\n", app->pid);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  pelto::desktop::tools::log_run("lsappinfo", argc, argv);
  auto scene = current_scene();
  if (!scene) {
    std::fprintf(stderr, "lsappinfo: %s\n", scene.error().c_str());
    return 1;
  }
  if (auto status = pelto::desktop::tools::run_script(*scene, "lsappinfo", argc, argv))
    return *status;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "list") {
    list(*scene);
    return 0;
  }
  if (args.size() == 1 && args[0] == "front") {
    for (const auto& a : scene->running) {
      if (scene->frontmost_pid == a.pid) fmt::print("{}\n", serial_of(a));
    }
    return 0;
  }
  if (!args.empty() && args[0] == "info") return info(*scene, {args.begin() + 1, args.end()});
  std::fprintf(stderr, "usage: lsappinfo list | front | info [-only key]... serial\n");
  return 1;
}
