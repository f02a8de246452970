// The canvas window of the built executable, in headless Chromium.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/app/test_helpers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/process_mentions.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;

bool chromium_on_path() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

using pelto::test::process_mentions;

TEST(ExecutableCanvas, TheBrowserOfTheCanvasEndsWithTheApplication) {
  PELTO_REQUIRE_PEER(chromium_on_path(), "chromium");
  pelto::test::TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  Child pelto({PELTO_BINARY, "--page-channel"},
              {{"PELTO_DATA_DIR", (dir.path() / "data").string()},
               {"TENDRIL_HOME", (dir.path() / "tendril").string()},
               {"TMPDIR", tmp.string()}});
  ASSERT_TRUE(pelto.started());
  ASSERT_TRUE(pelto.write(R"({"id":1,"cmd":"test_canvas_window","args":{"url":"about:blank"}})"
                          "\n"));
  EXPECT_EQ(pelto.read_line(30s), R"({"id":1,"ok":true,"result":"Window created successfully"})");
  EXPECT_TRUE(process_mentions(tmp.string()));
  pelto.close_stdin();
  EXPECT_EQ(pelto.wait(20s), 0);
  EXPECT_TRUE(pelto::test::eventually([&] { return !process_mentions(tmp.string()); }));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace pelto::app
