#pragma once
// Shared by the fuzz harnesses: quiet logging and a scratch file for code that reads paths.

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelto::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Logging would only slow the run down and bury a finding's report.
inline void silence_logging() { spdlog::set_level(spdlog::level::off); }

// Stops the run with a message when an invariant the harness checks is broken.
[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// A private directory for the process's scratch files, removed at exit.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "pelto-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) fail("cannot create a scratch directory");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return std::filesystem::path(templ);
  }();
  return dir;
}

}  // namespace pelto::fuzz
