#pragma once
// What start-up registers and prepares beside the windows: the product's name and version, the
// spreadsheet engine's empty state, the runtime folders and the clean-up of abandoned uploads.

#include <filesystem>
#include <mutex>
#include <string_view>

namespace pelto::app {

// The product name, also the main window's title and the name in menu labels.
inline constexpr std::string_view kProductName = "PeLto";
// The build's version (the project's), which `pelto --version` prints and the pages read.
inline constexpr std::string_view kProductVersion = PELTO_VERSION;

// The spreadsheet engine's open workbooks and workers; start-up registers it empty.
struct SpreadsheetEngineState {
  std::mutex mu;
};

// Creates the data directory and its "transfers" and "security" subdirectories; a failure is
// logged and the others are still tried.
void create_runtime_directories(const std::filesystem::path& data_dir);

// Deletes "project-workspaces/uploads" with everything in it, when it exists.
void clean_abandoned_uploads(const std::filesystem::path& data_dir);

}  // namespace pelto::app
