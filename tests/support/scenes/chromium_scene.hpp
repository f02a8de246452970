#pragma once
// The scene ax_tree_scene.py makes of headless Chromium's accessibility tree of a page, for the
// tests that check the automation library against a real tree.

#include <filesystem>
#include <string>

#include "tests/support/peers.hpp"

namespace tendril::macos {

inline std::string scene_scripts_dir() {
  return std::string(PELTO_SOURCE_DIR) + "/tests/support/scenes";
}

// Whether Chromium and Python are installed.
inline bool chromium_available() {
  return pelto::test::run_command("command -v chromium python3").out.find("chromium") !=
         std::string::npos;
}

// Writes out/dump.json and out/scene.json of the page, within two minutes.
inline pelto::test::CommandRun make_chromium_scene(const std::filesystem::path& page,
                                                   const std::filesystem::path& out) {
  return pelto::test::run_command("timeout 120 python3 '" + scene_scripts_dir() +
                                  "/ax_tree_scene.py' '" + page.string() + "' '" + out.string() +
                                  "' 2>&1");
}

}  // namespace tendril::macos
