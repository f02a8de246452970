#include "node_runtime/domains/browser_runtime/link_start.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/async/runtime.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/browser_runtime/native_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::browser_runtime {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class LinkStart : public ::testing::Test {
 protected:
  LinkStartOptions options() {
    LinkStartOptions o;
    o.data_dir = dir_.path() / "data";
    o.allowed_ids = {std::string(kCompanionExtensionId), std::string(kSecondChannelExtensionId)};
    return o;
  }
  void start(const std::shared_ptr<BrowserLinkHub>& hub, LinkStartOptions o) {
    runtime_.block_on(browser_link_start(hub, std::move(o), runtime_.executor()));
  }

  pelto::test::TempDir dir_;
  pelto::async::Runtime runtime_{2};
};

TEST_F(LinkStart, PairingFileIsPrivateExactAndNewEveryStart) {
  auto o = options();
  // A planted temporary name is never written through.
  fs::create_directories(o.data_dir);
  put(dir_.path() / "elsewhere", "keep");
  fs::create_symlink(dir_.path() / "elsewhere", o.data_dir / "browser-link.json.tmp");

  auto first = BrowserLinkHub::create();
  start(first, o);
  ASSERT_TRUE(first->port());
  const auto path = o.data_dir / "browser-link.json";
  const auto text = slurp(path);
  EXPECT_EQ(text, R"({"port":)" + std::to_string(*first->port()) + R"(,"token":")" +
                      first->token() + R"(","hostVersion":"5.34.0","protocolVersion":1})");
  EXPECT_TRUE(std::regex_match(first->token(), std::regex("[0-9a-f]{64}")));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(dir_.path() / "elsewhere"), "keep");

  auto second = BrowserLinkHub::create();
  start(second, o);
  EXPECT_NE(second->token(), first->token());
  EXPECT_NE(slurp(path).find(second->token()), std::string::npos);

  // The host mode finds the listener alive.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const std::string request = R"({"type":"pair"})";
  std::uint32_t n = static_cast<std::uint32_t>(request.size());
  ASSERT_EQ(::write(in[1], &n, 4), 4);
  ASSERT_EQ(::write(in[1], request.data(), n), static_cast<ssize_t>(n));
  ::close(in[1]);
  EXPECT_EQ(native_host_loop("chrome-extension://" + std::string(kCompanionExtensionId) + "/",
                             in[0], out[1], path),
            0);
  ::close(out[1]);
  char buf[512];
  auto got = ::read(out[0], buf, sizeof buf);
  ::close(in[0]);
  ::close(out[0]);
  ASSERT_GT(got, 4);
  EXPECT_NE(std::string(buf + 4, static_cast<std::size_t>(got) - 4).find(R"("ok":true)"),
            std::string::npos);
}

TEST_F(LinkStart, AFailedBindKeepsThePreviousPairingFile) {
  auto o = options();
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  o.port = taken.local_endpoint().port();
  put(o.data_dir / "browser-link.json", "previous");
  pelto::log::Capture capture;
  auto hub = BrowserLinkHub::create();
  start(hub, o);
  EXPECT_FALSE(hub->port());
  EXPECT_EQ(slurp(o.data_dir / "browser-link.json"), "previous");
  EXPECT_TRUE(capture.contains("[browser_runtime] link failed to start: "));
}

TEST_F(LinkStart, ManifestsGoIntoInstalledBrowsersOnly) {
  auto o = options();
  o.home = dir_.path() / "home";
  o.executable = fs::path("/opt/pelto/pelto");
  const fs::path support = *o.home / "Library/Application Support";
  EXPECT_TRUE(native_host_register(o).empty());

  fs::create_directories(support / "Chromium");
  EXPECT_EQ(native_host_register(o), std::vector<std::string>{"Chromium"});
  EXPECT_FALSE(fs::exists(support / "Google"));
  const auto manifest =
      slurp(support / "Chromium/NativeMessagingHosts/com.orvane.pelto.browser.json");
  // What Python's json.dumps(indent=2, sort_keys=True) writes.
  EXPECT_EQ(manifest, std::string(R"({
  "allowed_origins": [
    "chrome-extension://dmncbhhbegmighkclbmmjmidnebemgpf/",
    "chrome-extension://kipdofkjbgbiacimnnkglbehiniaecck/"
  ],
  "description": "Browser extension desktop connection",
  "name": "com.orvane.pelto.browser",
  "path": "/opt/pelto/pelto",
  "type": "stdio"
})"));
  EXPECT_TRUE(fs::exists(support / "Chromium/NativeMessagingHosts/com.facetwin.extension.json"));

  for (auto d : {"Google/Chrome", "Google/Chrome Beta", "Google/Chrome Dev", "Google/Chrome Canary",
                 "Microsoft Edge", "BraveSoftware/Brave-Browser"}) {
    fs::create_directories(support / d);
  }
  EXPECT_EQ(native_host_register(o),
            (std::vector<std::string>{"Chrome", "Chrome Beta", "Chrome Dev", "Chrome Canary",
                                      "Chromium", "Edge", "Brave"}));

  // The first host's manifest cannot be written for Chrome; the second's can.
  fs::remove_all(support / "Google/Chrome/NativeMessagingHosts");
  fs::create_directories(support /
                         "Google/Chrome/NativeMessagingHosts/com.facetwin.extension.json/x");
  pelto::log::Capture capture;
  EXPECT_EQ(native_host_register(o),
            (std::vector<std::string>{"Chrome Beta", "Chrome Dev", "Chrome Canary", "Chromium",
                                      "Edge", "Brave", "Chrome"}));
  EXPECT_TRUE(capture.contains("[browser_runtime] native host manifest for Chrome not written: "));

  o.executable.reset();
  EXPECT_TRUE(native_host_register(o).empty());
}

TEST_F(LinkStart, StartRecordsTheRegisteredBrowsersAndTheUnpackedExtension) {
  auto o = options();
  o.home = dir_.path() / "home";
  o.executable = fs::path("/opt/pelto/pelto");
  fs::create_directories(*o.home / ".config/chromium");
  o.resource_dir = dir_.path() / "resources";
  put(*o.resource_dir / "browser-extension/manifest.json", R"({"version":"1.0.0"})");
  auto hub = BrowserLinkHub::create();
  start(hub, o);
  std::lock_guard lock(hub->state_mutex());
  EXPECT_EQ(hub->state().registered_hosts, std::vector<std::string>{"Chromium"});
  // Set once per process.
  ASSERT_TRUE(unpacked_extension_dir());
  EXPECT_EQ(unpacked_extension_dir()->filename(), "browser-extension");
  EXPECT_TRUE(fs::exists(o.data_dir / "browser-extension/manifest.json"));
}

TEST_F(LinkStart, UnpackCopiesOnlyWhatChangedAndRepairsAnInterruptedCopy) {
  const fs::path resources = dir_.path() / "resources";
  const fs::path data = dir_.path() / "data";
  const fs::path source = resources / "browser-extension";
  const fs::path target = data / "browser-extension";
  using Unpacked = std::expected<std::optional<fs::path>, std::string>;
  const Unpacked none = std::optional<fs::path>(), copied = std::optional<fs::path>(target);
  EXPECT_EQ(unpack_extension_resources(resources, data), none);

  put(source / "manifest.json", R"({"name":"x","version":"2.1"})");
  put(source / "brand.json", R"({"brand":"a"})");
  put(source / ".gitkeep", "");
  put(source / "icons/.gitkeep", "");
  put(source / "icons/16.png", "png");
  auto first = unpack_extension_resources(resources, data);
  ASSERT_EQ(first, copied) << (first ? "" : first.error());
  EXPECT_EQ(slurp(target / "icons/16.png"), "png");
  EXPECT_FALSE(fs::exists(target / ".gitkeep"));
  EXPECT_FALSE(fs::exists(target / "icons/.gitkeep"));

  // Same version and brand: nothing copied.
  put(target / "marker", "");
  ASSERT_TRUE(unpack_extension_resources(resources, data));
  EXPECT_TRUE(fs::exists(target / "marker"));

  // A changed brand makes a fresh copy.
  put(source / "brand.json", R"({"brand":"b"})");
  ASSERT_TRUE(unpack_extension_resources(resources, data));
  EXPECT_FALSE(fs::exists(target / "marker"));
  EXPECT_EQ(slurp(target / "brand.json"), R"({"brand":"b"})");

  // A copy that died before its rename leaves the target alone and is cleared next time.
  put(data / "browser-extension.copy-0011aabbccdd/manifest.json", R"({"version":"2.1"})");
  fs::remove_all(target);
  ASSERT_EQ(unpack_extension_resources(resources, data), copied);
  EXPECT_EQ(read_extension_manifest_version(target), "2.1");
  EXPECT_FALSE(fs::exists(data / "browser-extension.copy-0011aabbccdd"));

  // No readable version in the resources: nothing touched.
  put(source / "manifest.json", R"({"version":3})");
  EXPECT_EQ(unpack_extension_resources(resources, data), none);
  EXPECT_EQ(read_extension_manifest_version(target), "2.1");
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The copy the browser loads is private throughout (0700 folders, 0600 files); a link planted
// in its place is removed itself, never taken as the copy nor written or emptied through, and
// another user's folder there is refused.
TEST_F(LinkStart, UnpackMakesAPrivateCopyAndNeverGoesThroughALink) {
  const fs::path resources = dir_.path() / "resources";
  const fs::path data = dir_.path() / "data";
  const fs::path target = data / "browser-extension";
  put(resources / "browser-extension/manifest.json", R"({"version":"2.1"})");
  put(resources / "browser-extension/icons/16.png", "png");
  put(dir_.path() / "planted/manifest.json", R"({"version":"2.1"})");
  fs::create_directories(data);
  fs::create_directory_symlink(dir_.path() / "planted", target);

  auto unpacked = unpack_extension_resources(resources, data);
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(dir_.path() / "planted/manifest.json"), R"({"version":"2.1"})");
  EXPECT_EQ(mode_of(target), 0700u);
  EXPECT_EQ(mode_of(target / "icons"), 0700u);
  EXPECT_EQ(mode_of(target / "manifest.json"), 0600u);
  EXPECT_EQ(mode_of(target / "icons/16.png"), 0600u);
  EXPECT_EQ(slurp(target / "icons/16.png"), "png");

  // A copy an older version left open to others is made again, privately.
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  ASSERT_TRUE(unpack_extension_resources(resources, data));
  EXPECT_EQ(mode_of(target), 0700u);

  if (::geteuid() == 0) {
    const fs::path theirs = dir_.path() / "theirs";
    put(theirs / "browser-extension/manifest.json", R"({"version":"1.0"})");
    ASSERT_EQ(::chown((theirs / "browser-extension").c_str(), 65534, 65534), 0);
    auto refused = unpack_extension_resources(resources, theirs);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("owned by another user"), std::string::npos) << refused.error();
    EXPECT_EQ(slurp(theirs / "browser-extension/manifest.json"), R"({"version":"1.0"})");
  }
}

}  // namespace
}  // namespace pelto::node_runtime::browser_runtime
