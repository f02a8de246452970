#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/update/minisign.hpp"
#include "app/update/update_commands.hpp"
#include "app/update/updater.hpp"
#include "common/encoding/encoding.hpp"
#include "tests/support/app/test_helpers.hpp"
#include "tests/support/fixture_builder.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app::update {
namespace {

namespace fw = pelto::framework;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;

// Runs a shell command line; its exit status.
int sh(const std::string& line) {
  Child c({"/bin/sh", "-c", line}, {});
  return c.wait(60s).value_or(-1);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UpdateFormats, VersionsAndDates) {
  struct V {
    const char *a, *b;
    int order;
  } versions[] = {{"1.0.1", "1.0.0", 1},       {"1.0.0", "1.0.0", 0},
                  {"1.0.0-rc.1", "1.0.0", -1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1},
                  {"1.0.0-2", "1.0.0-10", -1}, {"1.0.0-beta", "1.0.0-2", 1},
                  {"2.0.0+build", "2.0.0", 0}, {"10.0.0", "9.9.9", 1}};
  for (const auto& v : versions)
    EXPECT_EQ(compare_versions(v.a, v.b), v.order) << v.a << " " << v.b;
  EXPECT_FALSE(compare_versions("1.0", "1.0.0"));
  EXPECT_FALSE(compare_versions("01.0.0", "1.0.0"));
  EXPECT_EQ(display_date("2025-03-01T08:05:00Z"), "2025-03-01 8:05:00.0 +00:00:00");
  EXPECT_EQ(display_date("2024-12-31T23:59:59.25+02:00"), "2024-12-31 23:59:59.25 +02:00:00");
  EXPECT_EQ(display_date("2024-12-31T00:00:00-05:30"), "2024-12-31 0:00:00.0 -05:30:00");
  EXPECT_FALSE(display_date("yesterday"));
}

class Update : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    PELTO_REQUIRE_PEER(fs::exists("/usr/bin/minisign"), "minisign");
    PELTO_REQUIRE_PEER(fs::exists("/usr/bin/python3"), "python3");
    root_ = temp_path() / "server";
    fs::create_directories(root_);
    ASSERT_EQ(sh("cd '" + temp_path().string() +
                 "' && minisign -G -W -p key.pub -s key.sec >/dev/null && minisign -G -W -p "
                 "other.pub -s other.sec >/dev/null"),
              0);
    key_ = pelto::encoding::base64_encode(slurp(temp_path() / "key.pub"));
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3",
                                 pelto::test::fixture_path("app/update_server.py").string(),
                                 root_.string()},
        std::map<std::string, std::string>{});
    auto port = server_->read_line(20s);
    ASSERT_TRUE(port);
    port_ = std::stoi(*port);
    // The installed application and the release's tree.
    temp_.write("app/bin/pelto", "old binary");
    temp_.write("app/README", "old");
    temp_.write("tree/bin/pelto", "new binary");
    temp_.write("tree/lib/data.txt", std::string(5000, 'd'));
    ASSERT_EQ(
        sh("cd '" + temp_path().string() + "' && ln -s bin/pelto tree/run && cp -a app app.orig"),
        0);
    settings_.public_key = key_;
    settings_.install_dir = temp_path() / "app";
    settings_.placeholder_host = "download.pelto.invalid";
    settings_.current_version = "1.0.0";
    settings_.timeout = 20s;
  }
  void TearDown() override { server_.reset(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Signs `artefact` (a file under the temp folder) with `key` and serves it at /art.
  std::string publish(const std::string& artefact, const std::string& key = "key",
                      const std::string& comment = "release") {
    EXPECT_EQ(sh("cd '" + temp_path().string() + "' && minisign -S -s " + key + ".sec -m " +
                 artefact + " -t '" + comment + "' >/dev/null"),
              0);
    fs::copy_file(temp_path() / artefact, root_ / "art", fs::copy_options::overwrite_existing);
    return pelto::encoding::base64_encode(slurp(temp_path() / (artefact + ".minisig")));
  }
  void describe(const std::string& version, const std::string& signature, std::string url = "",
                const std::string& extra = "") {
    if (url.empty()) url = base() + "/art";
    std::ofstream(root_ / "latest")
        << R"({"version":")" << version
        << R"(","notes":"n","pub_date":"2025-03-01T08:05:00Z","url":")" << url
        << R"(","signature":")" << signature << "\"" << extra << "}";
  }
  std::string requests() { return slurp(root_ / "requests.log"); }
  bool unchanged() {
    return sh("diff -r --no-dereference '" + (temp_path() / "app").string() + "' '" +
              (temp_path() / "app.orig").string() + "'") == 0;
  }
  bool no_leftovers() {
    for (const auto& e : fs::directory_iterator(temp_path()))
      if (e.path().filename().string().starts_with(".app.")) return false;
    return true;
  }
  fw::Result<fw::Json> install(const std::string& server_url = "http://example.invalid",
                               std::optional<std::string> auth = std::nullopt,
                               std::optional<std::string> expected = std::nullopt) {
    return install_runtime_update(app_, settings_, base() + "/latest", server_url, auth, expected);
  }

  fs::path root_;
  std::string key_;
  std::unique_ptr<Child> server_;
  int port_ = 0;
  UpdateSettings settings_;
  fw::App app_{fw::AppConfig{}};
};

TEST_F(Update, SignaturesAreCheckedInMinisignsFormat) {
  ASSERT_EQ(sh("cd '" + temp_path().string() + "' && tar -C tree -czf art.tar.gz ."), 0);
  auto sig = publish("art.tar.gz");
  auto data = slurp(temp_path() / "art.tar.gz");
  EXPECT_TRUE(verify_minisign(key_, sig, data));
  auto flipped = data;
  flipped[flipped.size() / 2] ^= 1;
  auto sig_text = pelto::encoding::base64_decode(sig).value();
  auto tampered = sig_text;
  tampered.replace(tampered.find("release"), 7, "relaxed");
  auto other = pelto::encoding::base64_encode(slurp(temp_path() / "other.pub"));
  struct Row {
    std::string key, sig, data;
  } refused[] = {
      {key_, sig, flipped},
      {other, sig, data},
      {key_, pelto::encoding::base64_encode(tampered), data},
      {key_, pelto::encoding::base64_encode(sig_text.substr(0, sig_text.size() / 2)), data},
      {key_.substr(0, 100), sig, data},
  };
  for (const auto& r : refused) EXPECT_FALSE(verify_minisign(r.key, r.sig, r.data));
}

TEST_F(Update, CheckAnswersTheOfferOrNothing) {
  auto check = [&](std::optional<std::string> auth = std::nullopt, std::string endpoint = "") {
    if (endpoint.empty()) endpoint = base() + "/latest";
    return check_runtime_update(settings_, endpoint, auth);
  };
  std::ofstream(root_ / "latest.status") << 204;
  EXPECT_EQ(check(), fw::Json(nullptr));
  fs::remove(root_ / "latest.status");
  for (const char* same_or_older : {"1.0.0", "0.9.9"}) {
    describe(same_or_older, "s");
    EXPECT_EQ(check(), fw::Json(nullptr)) << same_or_older;
  }
  describe("1.0.1", "s", "", R"(,"forced":true)");
  EXPECT_EQ(
      check("  Bearer tok  ")->dump(),
      R"({"version":"1.0.1","notes":"n","date":"2025-03-01 8:05:00.0 +00:00:00","forced":true})");
  describe("1.0.1", "s", "", R"(,"forced":"true")");
  auto text_forced = check("   ");
  ASSERT_TRUE(text_forced) << text_forced.error();
  EXPECT_EQ((*text_forced)["forced"], false) << text_forced->dump();
  describe("1.0.1", "s");
  auto absent = check();
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ((*absent)["forced"], false);
  EXPECT_EQ(requests().find("/latest Bearer tok\n") != std::string::npos, true) << requests();
  EXPECT_EQ(requests().find("/latest -\n") != std::string::npos, true);

  std::ofstream(root_ / "linux_x86_64_1.0.0_tar.gz")
      << R"({"version":"2.0.0","url":"u","signature":"s"})";
  EXPECT_EQ(
      (*check(std::nullopt,
              base() + "/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}"))["version"],
      "2.0.0");
  EXPECT_NE(requests().find("/linux/x86_64/1.0.0/tar.gz -"), std::string::npos);
  EXPECT_EQ(check("a\r\nb").error().message,
            "Invalid authorization header: failed to parse header value");
  EXPECT_TRUE(check(std::nullopt, "::").error().message.starts_with("Invalid update endpoint: "));
}

TEST_F(Update, InstallSwapsInTheVerifiedTreeWithProgress) {
  ASSERT_EQ(sh("cd '" + temp_path().string() + "' && tar -C tree -czf art.tar.gz ."), 0);
  auto sig = publish("art.tar.gz");
  std::vector<fw::Json> progress;
  std::mutex mu;
  app_.add_event_sink([&](const fw::EmittedEvent& e) {
    std::lock_guard lock(mu);
    if (e.name == "desktop-update://progress") progress.push_back(e.payload);
  });
  describe("1.0.1", sig);
  EXPECT_EQ(install("http://example.invalid", std::nullopt, "1.0.0").error().message,
            "Update changed from 1.0.0 to 1.0.1. Please check again.");
  EXPECT_EQ(requests().find("/art"), std::string::npos);
  EXPECT_EQ(install(), fw::Json(nullptr));
  EXPECT_EQ(sh("diff -r --no-dereference '" + (temp_path() / "app").string() + "' '" +
               (temp_path() / "tree").string() + "'"),
            0);
  EXPECT_TRUE(no_leftovers());
  const auto size = fs::file_size(temp_path() / "art.tar.gz");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back().dump(),
            fw::Json({{"downloaded", size}, {"total", nullptr}, {"finished", true}}).dump());
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_EQ(progress[i]["total"], size);

  // Chunked: no total, the last event the same.
  progress.clear();
  std::ofstream(root_ / "art.chunked") << "";
  settings_.current_version = "1.0.0";
  EXPECT_EQ(install(), fw::Json(nullptr));
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_TRUE(progress[i]["total"].is_null());
  EXPECT_EQ(progress.back()["finished"], true);
}

// A gzip stream cut off early: libarchive refuses to open it and has no text for its fault.
TEST(UpdateArchive, AFaultWithoutATextIsRefusedWithOne) {
  pelto::test::TempDir dir;
  const auto bytes = pelto::encoding::base64_decode(
      "H4sIAGOeN2sC/"
      "+3WvQ6CMBSG4c5cBcYdTn+gs4mMLt5BwSaQIJACiZdvZTEy6AQa+Z6lDUuHkzcH03VxXjVxZ+uhZcsgTyfJdHrzk0iI"
      "5/3xnZNUxEJiKxj7wTj/PNum/W4af18GtijbsKwCBhtifP/n7HA8Zcu98bl/Sl/7J61Iof81OItXDmsuttx/"
      "XeXxkm9MhSv1pv/5XQvt"
      "93+C/ldsgM4AmGQeiObPuZYpC8XSP6aYP4ui2PaF6exX++fz/qUU2P9ruGEFAgAAAAAAAAAADAAA/"
      "JU73aWmOQAoAAA=");
  ASSERT_TRUE(bytes);
  auto extracted = extract_archive(*bytes, dir.path() / "staging");
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error().message, "cannot open the update archive: unknown error");
}

TEST_F(Update, RefusedUpdatesLeaveTheFolderAsItWas) {
  ASSERT_EQ(sh("cd '" + temp_path().string() + "' && tar -C tree -czf art.tar.gz ."), 0);
  auto good = publish("art.tar.gz");
  auto data = slurp(temp_path() / "art.tar.gz");
  // A flipped byte after signing.
  describe("1.0.1", good);
  auto flipped = data;
  flipped[100] ^= 1;
  std::ofstream(root_ / "art", std::ios::binary) << flipped;
  EXPECT_TRUE(install().error().message.starts_with("the update's signature is not valid"));
  EXPECT_TRUE(unchanged());
  EXPECT_TRUE(no_leftovers());
  // Another key's signature.
  describe("1.0.1", publish("art.tar.gz", "other"));
  EXPECT_FALSE(install());
  EXPECT_TRUE(unchanged());
  // Signed archives that reach outside the folder.
  const char* kEvil = R"(
import io, sys, tarfile
kind, out = sys.argv[1], sys.argv[2]
with tarfile.open(out, "w:gz") as t:
    def add(name, data=b"x", link=None):
        i = tarfile.TarInfo(name)
        if link is not None:
            i.type, i.linkname = tarfile.SYMTYPE, link
            t.addfile(i)
        else:
            i.size = len(data)
            t.addfile(i, io.BytesIO(data))
    add("ok.txt")
    if kind == "dotdot": add("../x")
    if kind == "absolute": add("/tmp/pelto-update-absolute")
    if kind == "link": add("out", link="../../etc"); add("out/passwd")
    if kind == "hard":
        i = tarfile.TarInfo("h"); i.type = tarfile.LNKTYPE; i.linkname = "ok.txt"; t.addfile(i)
)";
  temp_.write("evil.py", kEvil);
  for (const char* kind : {"dotdot", "absolute", "link", "hard"}) {
    ASSERT_EQ(sh("cd '" + temp_path().string() + "' && python3 evil.py " + kind + " evil.tar.gz"),
              0);
    describe("1.0.1", publish("evil.tar.gz"));
    auto r = install();
    EXPECT_FALSE(r) << kind;
    EXPECT_TRUE(unchanged()) << kind;
    EXPECT_TRUE(no_leftovers()) << kind;
    EXPECT_FALSE(fs::exists(temp_path() / "x")) << kind;
  }
  EXPECT_FALSE(fs::exists("/tmp/pelto-update-absolute"));
}

// The download is verified and unpacked through the one descriptor it was written with: a file
// put at its name once it has arrived is neither verified nor unpacked.
TEST_F(Update, TheFileUnpackedIsTheFileVerified) {
  ASSERT_EQ(sh("cd '" + temp_path().string() + "' && tar -C tree -czf art.tar.gz ."), 0);
  describe("1.0.1", publish("art.tar.gz"));
  temp_.write("other/planted.txt", "planted");
  ASSERT_EQ(sh("cd '" + temp_path().string() + "' && tar -C other -czf planted.tar.gz ."), 0);
  std::atomic<int> swapped{0};
  app_.add_event_sink([&](const fw::EmittedEvent& e) {
    if (e.name != "desktop-update://progress" || e.payload["finished"] != true) return;
    for (const auto& entry : fs::directory_iterator(temp_path())) {
      if (!entry.path().filename().string().starts_with(".app.download-")) continue;
      fs::copy_file(temp_path() / "planted.tar.gz", temp_path() / "planted.copy",
                    fs::copy_options::overwrite_existing);
      fs::rename(temp_path() / "planted.copy", entry.path());
      ++swapped;
    }
  });
  EXPECT_EQ(install(), fw::Json(nullptr));
  EXPECT_EQ(swapped.load(), 1);
  EXPECT_EQ(sh("diff -r --no-dereference '" + (temp_path() / "app").string() + "' '" +
               (temp_path() / "tree").string() + "'"),
            0);
  EXPECT_FALSE(fs::exists(temp_path() / "app/planted.txt"));
  EXPECT_TRUE(no_leftovers());
}

TEST_F(Update, RebasingAndTheAuthorizationsDestination) {
  ASSERT_EQ(sh("cd '" + temp_path().string() + "' && tar -C tree -czf art.tar.gz ."), 0);
  auto sig = publish("art.tar.gz");
  std::ofstream(root_ / "art") << "";  // the unbased path answers nothing useful
  fs::copy_file(temp_path() / "art.tar.gz", root_ / "art", fs::copy_options::overwrite_existing);
  describe("1.0.1", sig, "https://download.pelto.invalid/art?v=1");
  EXPECT_EQ(install("::").error().message.find("Invalid server URL '::': "), 0u);
  auto rebased = install(base() + "/sub/path", "Bearer tok");
  ASSERT_TRUE(rebased) << rebased.error();
  EXPECT_NE(requests().find("/art?v=1 Bearer tok\n"), std::string::npos) << requests();

  // A download on another origin (another loopback port) does not get the token.
  testing::Child other({"/usr/bin/python3",
                        pelto::test::fixture_path("app/update_server.py").string(), root_.string()},
                       {});
  auto other_port = other.read_line(20s);
  ASSERT_TRUE(other_port);
  fs::remove(root_ / "requests.log");
  describe("1.0.1", sig, "http://127.0.0.1:" + *other_port + "/art");
  EXPECT_EQ(install("http://example.invalid", "Bearer tok"), fw::Json(nullptr));
  EXPECT_NE(requests().find("/latest Bearer tok\n"), std::string::npos);
  EXPECT_NE(requests().find("/art -\n"), std::string::npos) << requests();

  std::ofstream(root_ / "latest.status") << 204;
  EXPECT_EQ(install().error().message, "No update available");
}

TEST_F(Update, OneInstallAtATime) {
  ASSERT_EQ(sh("cd '" + temp_path().string() + "' && tar -C tree -czf art.tar.gz ."), 0);
  describe("1.0.1", publish("art.tar.gz"));
  // The first install is held inside its download until the second has been refused.
  std::atomic<bool> second_done = false;
  std::optional<fw::Result<fw::Json>> second;
  app_.add_event_sink([&](const fw::EmittedEvent& e) {
    if (e.name != "desktop-update://progress" || second_done) return;
    second = install();
    second_done = true;
  });
  EXPECT_EQ(install(), fw::Json(nullptr));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->error().message, "An update install is already running");
}

}  // namespace
}  // namespace pelto::app::update

namespace pelto::app::update {
namespace {

TEST_F(Update, PrivateEndpointsSkipTheProxyAndOthersUseIt) {
  PELTO_REQUIRE_PEER(testing::Tinyproxy::program(), "tinyproxy");
  testing::EnvGuard env({"http_proxy", "HTTP_PROXY", "NO_PROXY", "no_proxy"});
  testing::EnvGuard::set("NO_PROXY", std::nullopt);
  testing::EnvGuard::set("no_proxy", std::nullopt);
  describe("1.0.1", "s");
  // A proxy that answers nothing: a localhost endpoint is reached all the same.
  testing::EnvGuard::set("http_proxy", "http://127.0.0.1:9");
  auto local = check_runtime_update(
      settings_, "http://localhost:" + std::to_string(port_) + "/latest", std::nullopt);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ((*local)["version"], "1.0.1");
  // A public name goes to the proxy, which answers for it (it cannot reach the name here).
  std::filesystem::create_directories(temp_path() / "proxy");
  testing::Tinyproxy proxy(temp_path() / "proxy");
  PELTO_REQUIRE_PEER(proxy.running(), "a running tinyproxy");
  testing::EnvGuard::set("http_proxy", proxy.url());
  auto remote =
      check_runtime_update(settings_, "http://updates.pelto.invalid/latest", std::nullopt);
  ASSERT_FALSE(remote);
  EXPECT_TRUE(remote.error().message.starts_with("the update server answered with status 5"))
      << remote.error();
}

}  // namespace
}  // namespace pelto::app::update
