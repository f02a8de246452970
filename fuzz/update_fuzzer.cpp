// The self-update's outside inputs: a release description (any input that is not gzip'd) read
// for an offer, and an update archive (an input that starts as gzip does) unpacked into a
// staging folder. An offer is above the running version;
// nothing the archive holds lands outside the staging folder, whatever its links and names.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/update/updater.hpp"
#include "fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;

// Every path under `root`, links not followed.
std::vector<fs::path> listing(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A gzip'd input inflates at most about a thousandfold: this keeps a run's files small.
  if (size > (64u << 10)) return 0;
  const auto input = pelto::fuzz::as_text(data, size);
  if (!input.starts_with("\x1f\x8b")) {
    auto offer = pelto::app::update::read_release_description(input, "1.2.3");
    if (offer && *offer) {
      const auto newer = pelto::app::update::compare_versions((*offer)->version, "1.2.3");
      if (!newer || *newer <= 0) pelto::fuzz::fail("an offer not above the running version");
    }
    (void)pelto::app::update::display_date(input);
    return 0;
  }
  const auto root = pelto::fuzz::scratch_dir() / "update";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  const auto sentinel = root / "outside.txt";
  pelto::fuzz::write_file(sentinel, "untouched");
  const auto staging = root / "staging";
  (void)pelto::app::update::extract_archive(input, staging);
  for (const auto& path : listing(root)) {
    if (path == sentinel || path == staging) continue;
    const auto relative = path.lexically_relative(staging);
    if (relative.empty() || *relative.begin() == "..") {
      pelto::fuzz::fail("the archive wrote outside the staging folder: " + path.string());
    }
  }
  std::ifstream in(sentinel);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text != "untouched") pelto::fuzz::fail("a file outside the staging folder changed");
  return 0;
}
