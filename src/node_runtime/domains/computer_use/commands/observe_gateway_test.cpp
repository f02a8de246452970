// cu_observe and cu_find through a loopback gateway over the window of a real child process on
// a desktop of two displays: its tree, the rendered labels in the screenshot, recognised text
// its tree leaves out, and secure fields black in every JPEG that leaves the node, read back
// with Pillow.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/computer_use/observe/redaction.hpp"
#include "tests/support/decoy_process.hpp"
#include "tests/support/node_runtime/domains/computer_use/app_test_desktop.hpp"
#include "tests/support/node_runtime/domains/computer_use/gateway_test_node.hpp"
#include "tests/support/node_runtime/domains/computer_use/grounding/grounding_test_scenes.hpp"
#include "tests/support/peers.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The largest channel value Pillow reads in the box (left, top, right, bottom) of the JPEG.
int pillow_max(const pelto::test::TempDir& dir, const std::string& jpeg, std::array<int, 4> box) {
  static int n = 0;
  const auto file = dir.write("shot" + std::to_string(++n) + ".jpg", jpeg);
  const auto run = pelto::test::run_command(
      fmt::format("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                  "im = Image.open(sys.argv[1]).convert('RGB').crop(({},{},{},{})); "
                  "print(max(v for px in im.getdata() for v in px))\" '{}'",
                  box[0], box[1], box[2], box[3], file.string()));
  EXPECT_EQ(run.status, 0) << run.out;
  return run.status == 0 ? std::stoi(run.out) : -1;
}

std::string jpeg_of(const json& record) {
  return encoding::base64_decode(record.at("base64").get<std::string>()).value();
}

class CuObserveGateway : public testing::AppDesktop {
 protected:
  void SetUp() override {
    PELTO_REQUIRE_PEER(
        pelto::test::run_command("/usr/bin/python3 -c 'import PIL' 2>/dev/null").status == 0,
        "python3-pil");
    std::ofstream(live.dir() / "invoice.png", std::ios::binary)
        << testing::text_picture("Invoice 4711", 600, 378, 2);
    json login = app("Login");
    login["frontmost"] = true;
    login["windows"] = {{{"number", 3},
                         {"title", "Sign in"},
                         {"bounds", {0, 0, 600, 400}},
                         {"color", "#f2f2f2"},
                         {"image", (live.dir() / "invoice.png").string()},
                         {"tree",
                          {{"children",
                            {{{"key", "pw"},
                              {"role", "AXTextField"},
                              {"subrole", "AXSecureTextField"},
                              {"value", "hunter2"},
                              {"clear_text", true},
                              {"font_size", 20},
                              {"frame", {40, 200, 300, 36}}},
                             {{"key", "go"},
                              {"role", "AXButton"},
                              {"title", "Continue"},
                              {"font_size", 20},
                              {"frame", {40, 260, 160, 40}},
                              {"actions", {"AXPress"}}}}}}}}};
    json vault = app("Vault");
    vault["windows"] = {{{"number", 4},
                         {"title", "Vault"},
                         {"bounds", {620, 20, 360, 200}},
                         {"color", "#f2f2f2"},
                         {"tree",
                          {{"children",
                            {{{"key", "pw2"},
                              {"role", "AXSecureTextField"},
                              {"value", "swordfish"},
                              {"clear_text", true},
                              {"font_size", 20},
                              {"frame", {640, 80, 300, 36}}}}}}}}};
    start({{"displays",
            {{{"id", 1}, {"bounds", {0, 0, 600, 400}}, {"scale", 2}},
             {{"id", 2}, {"bounds", {600, 0, 400, 300}}, {"scale", 1}}}},
           {"applications", {login, vault}},
           {"frontmost", "Login"}});
    node_.emplace();
    ASSERT_TRUE(node_->connected());
  }
  void TearDown() override {
    node_.reset();
    AppDesktop::TearDown();
  }

  json call(const std::string& command, const json& params) { return node_->call(command, params); }

  testing::Permitted permitted{true};
  std::optional<testing::GatewayNode> node_;
  pelto::test::TempDir scratch_;
};

TEST_F(CuObserveGateway, AChildsWindowItsLabelsAndItsTextWithSecureFieldsBlanked) {
  const json r = call("cu_observe", {{"includeOcr", true}});
  std::vector<std::string> labels;
  for (const auto& e : r.at("elements"))
    if (e.at("label").is_string()) labels.push_back(e.at("label"));
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Continue"), labels.end()) << r.at("elements");
  EXPECT_EQ(r.dump().find("hunter2"), std::string::npos);

  // What was recognised: a label of the tree, and the text only the window's picture shows.
  ASSERT_EQ(r.at("ocr").at("available"), true) << r.at("ocr");
  std::string texts;
  for (const auto& e : r.at("ocr").at("elements")) texts += e.at("label").get<std::string>() + "|";
  EXPECT_NE(texts.find("Continue"), std::string::npos) << texts;
  EXPECT_NE(texts.find("Invoice"), std::string::npos) << texts;
  EXPECT_EQ(texts.find("hunter"), std::string::npos) << texts;
  EXPECT_EQ(r.at("detection").at("source"), "accessibility+screenshot+ocr");

  // The field at (40, 200)-(340, 236) points is black at 2x; the button beside it is not.
  const std::string shot = jpeg_of(r.at("screenshot"));
  EXPECT_LE(pillow_max(scratch_, shot, {90, 410, 670, 462}), 48);
  EXPECT_GT(pillow_max(scratch_, shot, {90, 530, 390, 590}), 200);
  ASSERT_TRUE(r.at("annotatedScreenshot").is_object());
  EXPECT_LE(pillow_max(scratch_, jpeg_of(r.at("annotatedScreenshot")), {100, 420, 660, 455}), 48);

  // In a region: (20, 180) 400 x 80 points, the field 20 points in.
  const json region = call("cu_observe", {{"region", {20, 180, 400, 80}}, {"includeOcr", false}});
  ASSERT_TRUE(region.at("screenshot").is_object());
  EXPECT_EQ(region.at("screenshot").at("originalWidth"), 800);
  EXPECT_LE(pillow_max(scratch_, jpeg_of(region.at("screenshot")), {50, 50, 630, 102}), 48);

  // On display 2 at 1x, with the tree of the application that shows the field there, named by
  // its pid, which another process called Vault does not make ambiguous.
  json vault_pid;
  for (const auto& w : r.at("windows"))
    if (w.at("ownerName") == "Vault") vault_pid = w.at("pid");
  ASSERT_TRUE(vault_pid.is_number()) << r.at("windows");
  const json second =
      call("cu_observe", {{"displayIndex", 1}, {"pid", vault_pid}, {"includeOcr", false}});
  ASSERT_TRUE(second.at("screenshot").is_object());
  EXPECT_EQ(second.at("screenshot").at("originalWidth"), 400);
  EXPECT_LE(pillow_max(scratch_, jpeg_of(second.at("screenshot")), {50, 88, 330, 108}), 48);
  EXPECT_EQ(second.dump().find("swordfish"), std::string::npos);
}

// Beside the frontmost application, a second one shows the secret of a secure field in clear,
// and a third a window too large to read in the bound; their owners are other processes than
// the observation's target.
class CuObserveOtherWindows : public testing::AppDesktop {
 protected:
  void SetUp() override {
    PELTO_REQUIRE_PEER(
        pelto::test::run_command("/usr/bin/python3 -c 'import PIL' 2>/dev/null").status == 0,
        "python3-pil");
    std::ofstream(live.dir() / "keyring.png", std::ios::binary)
        << testing::text_picture("Keyring", 360, 100, 1);
    std::ofstream(live.dir() / "ledger.png", std::ios::binary)
        << testing::text_picture("Ledger 4242", 800, 140, 1);
    json login = app(login_);
    login["frontmost"] = true;
    login["windows"] = {{{"number", 3},
                         {"title", "Sign in"},
                         {"bounds", {0, 0, 400, 300}},
                         {"color", "#f2f2f2"},
                         {"tree",
                          {{"children",
                            {{{"key", "pw"},
                              {"role", "AXSecureTextField"},
                              {"value", "hunter2"},
                              {"clear_text", true},
                              {"font_size", 20},
                              {"frame", {20, 120, 300, 36}}},
                             {{"key", "go"},
                              {"role", "AXButton"},
                              {"title", "Continue"},
                              {"font_size", 20},
                              {"frame", {20, 200, 160, 40}},
                              {"actions", {"AXPress"}}}}}}}}};
    json keyring = app(keyring_);
    keyring["windows"] = {{{"number", 4},
                           {"title", "Keyring"},
                           {"bounds", {420, 0, 360, 300}},
                           {"color", "#ffffff"},
                           {"image", (live.dir() / "keyring.png").string()},
                           {"tree",
                            {{"children",
                              {{{"key", "secret"},
                                {"role", "AXSecureTextField"},
                                {"value", "8675309"},
                                {"clear_text", true},
                                {"font_size", 24},
                                {"frame", {440, 160, 300, 40}}}}}}}}};
    json groups = json::array();
    for (std::uint64_t i = 0; i <= kWindowTreeMaxNodes; ++i)
      groups.push_back({{"role", "AXGroup"}});
    json ledger = app(ledger_);
    ledger["windows"] = {{{"number", 5},
                          {"title", "Ledger"},
                          {"bounds", {0, 320, 800, 140}},
                          {"color", "#ffffff"},
                          {"image", (live.dir() / "ledger.png").string()},
                          {"tree", {{"children", std::move(groups)}}}}};
    start({{"displays", {{{"id", 1}, {"bounds", {0, 0, 800, 480}}, {"scale", 1}}}},
           {"applications", {login, keyring, ledger}},
           {"frontmost", login_}});
    node_.emplace();
    ASSERT_TRUE(node_->connected());
  }
  void TearDown() override {
    node_.reset();
    AppDesktop::TearDown();
  }

  static std::string texts_of(const json& ocr) {
    std::string texts;
    for (const auto& e : ocr.at("elements")) texts += e.at("label").get<std::string>() + "|";
    return texts;
  }

  // Neither secret in anything observe or find answers, the other windows' fields black in
  // every image, the readable window's text recognised, the unreadable one's withheld.
  void expect_no_secret_leaves() {
    const json r = node_->call("cu_observe", {{"includeOcr", true}, {"includeSoM", true}});
    const std::string all = r.dump();
    EXPECT_EQ(all.find("8675309"), std::string::npos);
    EXPECT_EQ(all.find("hunter2"), std::string::npos);
    ASSERT_EQ(r.at("ocr").at("available"), true) << r.at("ocr");
    const std::string texts = texts_of(r.at("ocr"));
    EXPECT_NE(texts.find("Continue"), std::string::npos) << texts;
    EXPECT_NE(texts.find("Keyring"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("Ledger"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("4242"), std::string::npos) << texts;
    const json& withheld = r.at("ocr").at("withheld");
    ASSERT_EQ(withheld.size(), 1u) << withheld;
    EXPECT_EQ(withheld[0].at("windowId"), "w-5");
    EXPECT_EQ(withheld[0].at("ownerName"), ledger_);
    EXPECT_NE(withheld[0].at("reason").get<std::string>().find("not read whole"), std::string::npos)
        << withheld;
    // The fields at (440, 160)-(740, 200) and (20, 120)-(320, 156), at 1x.
    for (const char* image : {"screenshot", "annotatedScreenshot"}) {
      SCOPED_TRACE(image);
      ASSERT_TRUE(r.at(image).is_object());
      const std::string jpeg = jpeg_of(r.at(image));
      EXPECT_LE(pillow_max(scratch_, jpeg, {444, 164, 736, 196}), 48);
      EXPECT_LE(pillow_max(scratch_, jpeg, {24, 124, 316, 152}), 48);
    }

    for (const char* query : {"8675309", "867", "4242"}) {
      const json found = node_->call("cu_find", {{"query", query}});
      EXPECT_EQ(found.at("found"), false) << query << ": " << found;
      EXPECT_EQ(found.dump().find("8675309"), std::string::npos) << found;
    }
    const json keyring = node_->call("cu_find", {{"query", "keyring"}});
    ASSERT_EQ(keyring.at("found"), true) << keyring;
    EXPECT_EQ(keyring.at("candidates")[0].at("match"), "ocr-text");
  }

  const std::string login_ = pelto::test::unique_name("Login");
  const std::string keyring_ = pelto::test::unique_name("Keyring");
  const std::string ledger_ = pelto::test::unique_name("Ledger");
  testing::Permitted permitted{true};
  std::optional<testing::GatewayNode> node_;
  pelto::test::TempDir scratch_;
};

TEST_F(CuObserveOtherWindows, NoSecretOfAnotherApplicationsWindowLeavesTheNode) {
  expect_no_secret_leaves();
  // Another process of the second application's name: observing it by name is ambiguous, an
  // error; the screen is redacted as before.
  pelto::test::DecoyProcess decoy(keyring_);
  ASSERT_TRUE(pelto::test::eventually([&] { return decoy.running(); }));
  const json ambiguous = node_->result(node_->send("cu_observe", {{"app", keyring_}}));
  EXPECT_EQ(ambiguous.value("ok", true), false) << ambiguous;
  EXPECT_NE(ambiguous.dump().find("AMBIGUOUS_TARGET"), std::string::npos) << ambiguous;
  expect_no_secret_leaves();
}

TEST_F(CuObserveGateway, FindGroundsAQueryInTheChildsTree) {
  const json found = call("cu_find", {{"query", "continue"}});
  ASSERT_EQ(found.at("found"), true) << found;
  EXPECT_EQ(found.at("candidates")[0].at("element").at("label"), "Continue");
  EXPECT_EQ(found.at("ambiguous"), false);
}

// A window of `n` buttons, read whole by nothing: its references alone would pass the 1 MiB
// their file may hold from about two thousand on, and its children the reader's budgets. The
// desktop is this process's own and publishes no state file, which would be rewritten whole on
// every window list.
TEST(CuObserveLargeWindow, ReturnsTheFirstMaxElementsMarkedTruncated) {
  testing::Permitted permitted{true};
  for (const int n : {2'100, 20'000, 200'000}) {
    SCOPED_TRACE(n);
    json buttons = json::array();
    for (int i = 0; i < n; ++i) {
      buttons.push_back({{"role", "AXButton"},
                         {"title", "Button number " + std::to_string(i)},
                         {"frame", {10 + i % 50 * 10, 10 + i / 50 % 30 * 10, 8, 8}},
                         {"actions", {"AXPress"}}});
    }
    const json scene = {{"displays", {{{"id", 1}, {"bounds", {0, 0, 600, 400}}, {"scale", 1}}}},
                        {"applications",
                         {{{"name", pelto::test::unique_name("Ledger")},
                           {"frontmost", true},
                           {"windows",
                            {{{"number", 3},
                              {"title", "Ledger"},
                              {"bounds", {0, 0, 600, 400}},
                              {"tree", {{"children", std::move(buttons)}}}}}}}}}};
    auto made = desktop::SimulatedDesktop::parse(scene.dump());
    ASSERT_TRUE(made) << made.error();
    const desktop::ScopedLiveDesktop live(*made);
    testing::GatewayNode node;
    ASSERT_TRUE(node.connected());
    const json r = node.call("cu_observe", {{"includeOcr", false}, {"includeAnnotated", false}});
    EXPECT_EQ(r.at("uiTree").at("available"), true);
    EXPECT_EQ(r.at("elements").size(), 150u);
    EXPECT_EQ(r.at("detection").at("truncated"), true);
    EXPECT_EQ(r.at("uiTree").at("truncated"), true);
  }
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
