#pragma once
// Shared by the fuzz harnesses: quiet logging, a scratch directory for code that reads paths,
// inputs cut into parts, and files written from them.

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A harness that meets a leak inside a library it cannot free names it with
// PELTO_FUZZ_LIBRARY_LEAK("leak:<function>"), with its reason beside it. The library's frames
// only show in the allocation's stack when malloc unwinds fully, which that harness then does.
#define PELTO_FUZZ_LIBRARY_LEAK(suppression)                                            \
  extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; } \
  extern "C" const char* __lsan_default_suppressions() { return suppression "\n"; }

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

// The input cut at each `separator` into as many parts as `defaults` holds (the last keeps
// any further separators); parts the input runs out before keep their defaults.
inline std::vector<std::string> split_parts(std::string_view input,
                                            std::vector<std::string> defaults,
                                            std::string_view separator = std::string_view("\0",
                                                                                          1)) {
  for (std::size_t i = 0; i < defaults.size() && !input.empty(); ++i) {
    const auto cut = i + 1 == defaults.size() ? std::string_view::npos : input.find(separator);
    defaults[i] = std::string(input.substr(0, cut));
    input =
        cut == std::string_view::npos ? std::string_view() : input.substr(cut + separator.size());
  }
  return defaults;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write a scratch file");
}

}  // namespace pelto::fuzz
