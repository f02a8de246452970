#pragma once
// Test-only: a desktop of two displays for the capture tests, a sign-in window with a secure
// field shown in clear (so OCR can tell whether it was blanked) on the main display at 2x, and
// a vault window with another on the second display at 1x.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "node_runtime/domains/computer_use/commands/domain_state.hpp"
#include "platform/desktop/desktop_services.hpp"
#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/simulated/simulated_services.hpp"
#include "tendril/macos/macos_adapter.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::computer_use::testing {

inline constexpr const char* kTwoDisplayDesktop = R"({
  "displays": [{"id": 1, "bounds": [0, 0, 400, 250], "scale": 2},
               {"id": 2, "bounds": [400, 0, 300, 200], "scale": 1}],
  "applications": [
    {"name": "Login", "windows": [{"number": 3, "title": "Sign in", "bounds": [20, 20, 360, 200],
      "color": "#f2f2f2", "tree": {"children": [
        {"key": "pw", "role": "AXTextField", "subrole": "AXSecureTextField", "value": "hunter2",
         "clear_text": true, "font_size": 20, "frame": [40, 80, 300, 36]},
        {"key": "go", "role": "AXButton", "title": "Continue", "frame": [40, 150, 120, 30],
         "actions": ["AXPress"]},
        {"key": "status", "role": "AXStaticText", "value": "Waiting", "frame": [180, 150, 180, 30]}]}}],
     "behaviours": [{"element": "go", "action": "AXPress",
                     "set": {"element": "status", "attribute": "AXValue", "value": "Signed in"}}]},
    {"name": "Vault", "windows": [{"number": 4, "title": "Vault", "bounds": [420, 20, 260, 160],
      "color": "#f2f2f2", "tree": {"children": [
        {"key": "pw2", "role": "AXSecureTextField", "value": "swordfish", "clear_text": true,
         "font_size": 20, "frame": [440, 80, 220, 36]}]}}]}],
  "frontmost": "Login"})";

inline std::shared_ptr<desktop::SimulatedPermissions> screen_recording(bool allowed) {
  auto permissions = std::make_shared<desktop::SimulatedPermissions>();
  desktop::SimulatedPermissions::Script script;
  script.screen_preflight = allowed;
  permissions->set_script(script);
  return permissions;
}

// The automation library's adapter over a test's desktop and the system's process table, as the
// domain reaches the live one.
inline std::shared_ptr<const tendril::macos::MacosAdapter> adapter_over(
    std::shared_ptr<desktop::Desktop> desktop) {
  return std::make_shared<const tendril::macos::MacosAdapter>(std::move(desktop),
                                                              desktop::system_process_table());
}

// The commands' shared state as a configuration gives it, with the process's text recogniser.
inline std::shared_ptr<CuDomain> recognising_domain() {
  auto domain = std::make_shared<CuDomain>();
  domain->recognizer = desktop::text_recognizer();
  return domain;
}

inline std::shared_ptr<desktop::SimulatedDesktop> two_display_desktop(bool allowed = true) {
  auto d = desktop::SimulatedDesktop::parse(kTwoDisplayDesktop).value();
  d->use_permissions(screen_recording(allowed));
  return d;
}

// The process's live desktop, made from that scene in a folder of its own, with the process's
// screen recording allowed; the stand-in tools see it through the scene it publishes there.
struct LiveTwoDisplays {
  static std::shared_ptr<desktop::SimulatedDesktop> start() {
    auto script = desktop::simulated_permissions()->script();
    script.screen_preflight = true;
    desktop::simulated_permissions()->set_script(script);
    return desktop::live_desktop().value();
  }
  pelto::test::TempDir dir;
  pelto::test::ScopedEnv scene{std::string(desktop::kSceneVariable),
                               dir.write("desk.json", kTwoDisplayDesktop).string()};
  std::shared_ptr<desktop::SimulatedDesktop> desktop = start();
};

// One 400 x 250 display at 1x filled by Form, in front: a Go button and a status text.
inline nlohmann::json form_scene() {
  return {{"displays", {{{"id", 1}, {"bounds", {0, 0, 400, 250}}, {"scale", 1}}}},
          {"applications",
           {{{"name", "Form"},
             {"windows",
              {{{"number", 3},
                {"title", "Form"},
                {"bounds", {0, 0, 400, 250}},
                {"tree",
                 {{"children",
                   {{{"key", "ok"},
                     {"role", "AXButton"},
                     {"title", "Go"},
                     {"frame", {80, 40, 60, 24}},
                     {"actions", {"AXPress"}}},
                    {{"key", "status"},
                     {"role", "AXStaticText"},
                     {"value", "Waiting"},
                     {"font_size", 18},
                     {"frame", {200, 40, 180, 30}}}}}}}}}}}}},
          {"frontmost", "Form"}};
}

// The types of the events the desktop recorded, in order.
inline std::vector<desktop::InputEvent::Type> event_types(const desktop::SimulatedDesktop& d) {
  std::vector<desktop::InputEvent::Type> out;
  for (const auto& e : d.events()) out.push_back(e.type);
  return out;
}

inline std::string screencapture_tool() {
  return std::string(PELTO_DESKTOP_TOOLS_DIR) + "/screencapture";
}

inline constexpr const char* kTesseract = "/usr/bin/tesseract";

// What Tesseract reads in an image file.
inline std::string ocr(const std::filesystem::path& image) {
  // One thread: Tesseract's own threads only wait on each other when the machine is busy.
  return pelto::test::run_command("OMP_THREAD_LIMIT=1 " + std::string(kTesseract) + " '" +
                                  image.string() + "' stdout 2>/dev/null")
      .out;
}

}  // namespace pelto::node_runtime::computer_use::testing
