#pragma once
// Test-only: what a test does when a program it checks against (a peer such as openpyxl,
// LibreOffice, tinyproxy or trash-cli) is missing. It skips on a developer's machine; with
// PELTO_REQUIRE_PEERS=1, as CI sets it, it fails, so a missing install cannot pass as green.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelto::test {

inline bool peers_required() {
  const char* value = std::getenv("PELTO_REQUIRE_PEERS");
  return value != nullptr && std::string_view(value) == "1";
}

struct CommandRun {
  int status = -1;  // as pclose gives it; 0 when the command exited with 0
  std::string out;  // its standard output
};

// Runs a shell command line of a peer program and collects its standard output.
inline CommandRun run_command(const std::string& command) {
  CommandRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.out.append(buffer, n);
  run.status = pclose(pipe);
  return run;
}

inline constexpr const char* kSofficePath = "/usr/bin/soffice";

// Converts the files to `format` into `out_dir` in one headless LibreOffice run, with its own
// HOME and profile under `work_dir`, so parallel runs and the user's settings never meet.
inline CommandRun libreoffice_convert(const std::filesystem::path& work_dir,
                                      std::string_view format, const std::filesystem::path& out_dir,
                                      const std::vector<std::filesystem::path>& inputs) {
  std::string command = "HOME='" + (work_dir / "home").string() + "' " + kSofficePath +
                        " --headless --norestore -env:UserInstallation=file://" +
                        (work_dir / "profile").string() + " --convert-to " + std::string(format) +
                        " --outdir '" + out_dir.string() + "'";
  for (const auto& input : inputs) command += " '" + input.string() + "'";
  return run_command(command + " 2>&1");
}

}  // namespace pelto::test

// Ends the current test (or the SetUp or helper returning void it is used in) when `available`
// is false: a skip, or a failure when peers are required. `what` names the missing peer.
#define PELTO_REQUIRE_PEER(available, what)                                             \
  do {                                                                                  \
    if (!(available)) {                                                                 \
      if (::pelto::test::peers_required()) {                                            \
        GTEST_FAIL() << (what) << " is missing, and PELTO_REQUIRE_PEERS=1 requires it"; \
      } else {                                                                          \
        GTEST_SKIP() << (what) << " is missing";                                        \
      }                                                                                 \
    }                                                                                   \
  } while (false)
