#include "node_runtime/domains/clipboard/clipboard_domain.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/async/runtime.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/clipboard/clipboard_png.hpp"
#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/system/clipboard.hpp"
#include "tendril/macos/macos_adapter.hpp"
#include "tests/support/node_runtime/approvals/approval_test_support.hpp"
#include "tests/support/node_runtime/gateway/invoke_test_support.hpp"
#include "tests/support/node_runtime/lifecycle/runtime_test_fixture.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/websocket/ws_server.hpp"

namespace pelto::node_runtime::clipboard {
namespace {

using approvals::testing::ApprovalRig;
using approvals::testing::start;
using nlohmann::json;
using testing::request_for;

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string pixels(std::uint32_t width, std::uint32_t height) {
  std::string out(std::size_t{width} * height * 4, '\0');
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
  return out;
}

bool tool_available(const char* probe) { return std::system(probe) == 0; }

TEST(ClipboardPng, OneRedPixelIsTheSmallestStoredPng) {
  auto png = clipboard_image_png(1, 1, std::string("\xff\x00\x00\xff", 4));
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->size(), 73u);
  // The IDAT data: zlib header, one final stored block of 5 bytes, filter 0 and the pixel,
  // then the Adler-32 of those five bytes.
  const std::size_t idat = png->find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  EXPECT_EQ(hex(png->substr(idat - 4, 4)), "00000010");
  EXPECT_EQ(hex(png->substr(idat + 4, 16)), "7801010500faff00ff0000ff050001ff");
  EXPECT_EQ(hex(png->substr(png->size() - 12)), "0000000049454e44ae426082");
}

TEST(ClipboardPng, StoredBlocksEndAt65535Bytes) {
  struct Case {
    std::uint32_t width, height;
    std::vector<std::pair<int, std::uint16_t>> blocks;  // (final flag, length)
  };
  // 5461 x 3 gives 3 x 21,845 = 65,535 scanline bytes; 16,384 x 1 gives 65,537.
  for (const Case& c : {Case{5461, 3, {{1, 65535}}}, Case{16384, 1, {{0, 65535}, {1, 2}}}}) {
    auto png = clipboard_image_png(c.width, c.height, pixels(c.width, c.height));
    ASSERT_TRUE(png.has_value());
    std::size_t at = png->find("IDAT") + 6;
    for (const auto& [last, length] : c.blocks) {
      const auto* p = reinterpret_cast<const unsigned char*>(png->data()) + at;
      EXPECT_EQ(p[0], last) << c.width;
      EXPECT_EQ(p[1] | (p[2] << 8), length) << c.width;
      EXPECT_EQ((p[3] | (p[4] << 8)) ^ 0xffff, length) << c.width;
      at += 5 + length;
    }
    EXPECT_EQ(png->substr(at + 4 + 4 + 4, 4), "IEND") << c.width;
  }
}

TEST(ClipboardPng, RefusesTooFewBytesAndEmptyImages) {
  auto short_data = clipboard_image_png(2, 2, std::string(15, '\0'));
  ASSERT_FALSE(short_data.has_value());
  EXPECT_EQ(short_data.error().kind(), NodeError::Kind::ValidationFailed);
  EXPECT_EQ(short_data.error().message(), "Image data too short: 15 bytes for 2x2 RGBA");
  // 65,536 x 65,536 x 4 wraps to 0 in 32 bits; counted in 64 it is far more than given.
  auto wrapped = clipboard_image_png(65536, 65536, {});
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().message(), "Image data too short: 0 bytes for 65536x65536 RGBA");
  EXPECT_FALSE(clipboard_image_png(0, 5, {}).has_value());
}

TEST(ClipboardPng, DecodersReadTheSamePixels) {
  PELTO_REQUIRE_PEER(tool_available("command -v pngcheck >/dev/null"), "pngcheck");
  PELTO_REQUIRE_PEER(tool_available("/usr/bin/python3 -c 'import PIL' 2>/dev/null"), "python3-pil");
  pelto::test::TempDir dir;
  const std::string rgba = pixels(301, 97);
  auto png = clipboard_image_png(301, 97, rgba);
  ASSERT_TRUE(png.has_value());
  const auto file = dir.write("image.png", *png);
  const auto raw = dir.path() / "image.rgba";
  EXPECT_EQ(std::system(("pngcheck -q " + file.string()).c_str()), 0);
  const std::string script =
      "from PIL import Image; import sys; im = Image.open(sys.argv[1]); "
      "assert im.mode == 'RGBA'; open(sys.argv[2], 'wb').write(im.tobytes())";
  ASSERT_EQ(
      std::system(
          ("/usr/bin/python3 -c \"" + script + "\" " + file.string() + " " + raw.string()).c_str()),
      0);
  std::ifstream in(raw, std::ios::binary);
  const std::string decoded((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(decoded == rgba);
}

class ClipboardDomainTest : public pelto::test::TempDirTest {
 protected:
  void make(approvals::ApprovalConfig config = approvals::default_approval_config()) {
    rig_ = std::make_unique<ApprovalRig>(temp_path() / "security", std::move(config));
    handler_ = std::make_shared<TableHandler<ClipboardDomain>>(
        std::make_shared<ClipboardDomain>(ClipboardDomain{board_}), clipboard_table(),
        rig_->context);
  }
  approvals::ApprovalConfig full() {
    auto c = approvals::default_approval_config();
    c.security = approvals::SecurityMode::Full;
    return c;
  }
  CommandResult call(std::string command, json params = json::object()) {
    return rt_.block_on(handler_->handle(request_for(std::move(command), std::move(params)), {}));
  }
  // Starts a call that asks, answers the prompt and returns the call's result.
  CommandResult call_answering(std::string command, bool approve, json params = json::object()) {
    auto task = start(rt_, handler_->handle(request_for(command, std::move(params)), {}));
    auto shown = rig_->wait_pending();
    EXPECT_TRUE(shown.has_value());
    if (!shown) return std::unexpected(NodeError::internal("no prompt"));
    EXPECT_EQ(shown->command, command);
    rig_->answer(shown->request_id, approve);
    return task.result.get();
  }
  void expect_error(const CommandResult& r, NodeError::Kind kind, const std::string& message) {
    ASSERT_FALSE(r.has_value()) << r->dump();
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().message(), message);
  }
  void put_png(std::string bytes) {
    board_->clear_contents();
    board_->set_data(desktop::kPasteboardPng, std::move(bytes));
  }

  pelto::async::Runtime rt_{2};
  std::shared_ptr<desktop::Pasteboard> board_ = std::make_shared<desktop::Pasteboard>();
  std::unique_ptr<ApprovalRig> rig_;
  std::shared_ptr<TableHandler<ClipboardDomain>> handler_;
};

TEST_F(ClipboardDomainTest, TheDefaultPolicyAsksBeforeReadingWritingOrTakingTheImage) {
  make();
  EXPECT_EQ(handler_->commands(),
            (std::vector<std::string>{"clipboard.read", "clipboard.write", "clipboard.readImage",
                                      "clipboard.hasImage"}));
  board_->set_data(desktop::kPasteboardText, "secret");
  auto read = call_answering("clipboard.read", true);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (json{{"hasText", true}, {"text", "secret"}}));
  EXPECT_EQ(rig_->window->pending(), std::nullopt);

  auto denied = call_answering("clipboard.read", false);
  expect_error(denied, NodeError::Kind::PermissionDenied, "User denied operation 'clipboard.read'");

  auto written = call_answering("clipboard.write", true, {{"text", "hello"}});
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, (json{{"written", true}}));
  EXPECT_EQ(board_->data(desktop::kPasteboardText), "hello");

  // The text is looked at only once the user has said yes.
  expect_error(call_answering("clipboard.write", true, {{"text", 42}}),
               NodeError::Kind::ValidationFailed, "Missing 'text' parameter");
  EXPECT_EQ(call_answering("clipboard.readImage", true).value(), (json{{"hasImage", false}}));

  const int prompts = rig_->requests_shown();
  EXPECT_EQ(call("clipboard.hasImage").value(), (json{{"hasImage", false}}));
  EXPECT_EQ(rig_->requests_shown(), prompts);
  expect_error(call("clipboard.paste"), NodeError::Kind::CommandNotFound, "clipboard.paste");
}

TEST_F(ClipboardDomainTest, AnEmptyClipboardAnswersWithoutErrors) {
  make(full());
  EXPECT_EQ(call("clipboard.read").value(), (json{{"hasText", false}, {"text", nullptr}}));
  EXPECT_EQ(call("clipboard.readImage").value(), (json{{"hasImage", false}}));
  EXPECT_EQ(call("clipboard.hasImage").value(), (json{{"hasImage", false}}));
  EXPECT_EQ(rig_->requests_shown(), 0);
}

TEST_F(ClipboardDomainTest, ImagesComeBackAsStoredPngOfTheirPixels) {
  make(full());
  const std::string rgba = pixels(40, 30);
  ASSERT_TRUE(desktop::open_clipboard(board_)->set_image({40, 30, rgba}).has_value());
  EXPECT_EQ(call("clipboard.hasImage").value(), (json{{"hasImage", true}}));
  auto image = call("clipboard.readImage");
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ((*image)["width"], 40);
  EXPECT_EQ((*image)["height"], 30);
  EXPECT_EQ((*image)["format"], "png");
  EXPECT_EQ((*image)["hasImage"], true);
  auto png = pelto::encoding::base64_decode((*image)["base64"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(*png, clipboard_image_png(40, 30, rgba).value());
}

TEST_F(ClipboardDomainTest, SizeLimitIsCheckedFromTheHeader) {
  make(full());
  // Only the header is real: a refused image must not be decoded.
  auto header_of = [](std::uint32_t w, std::uint32_t h) {
    std::string png = clipboard_image_png(1, 1, std::string(4, '\0')).value();
    for (int i = 0; i < 4; ++i) {
      png[16 + i] = static_cast<char>(w >> (24 - 8 * i));
      png[20 + i] = static_cast<char>(h >> (24 - 8 * i));
    }
    return png;
  };
  put_png(header_of(3841, 2160));
  expect_error(call("clipboard.readImage"), NodeError::Kind::ValidationFailed,
               "Clipboard image too large: 3841x2160 (8296560 pixels, max 8294400)");
  put_png(header_of(65536, 65536));
  expect_error(call("clipboard.readImage"), NodeError::Kind::ValidationFailed,
               "Clipboard image too large: 65536x65536 (4294967296 pixels, max 8294400)");

  ASSERT_TRUE(desktop::open_clipboard(board_)->set_image({3840, 2160, pixels(3840, 2160)}));
  auto largest = call("clipboard.readImage");
  ASSERT_TRUE(largest.has_value()) << largest.error().message();
  EXPECT_EQ((*largest)["width"], 3840);
}

TEST_F(ClipboardDomainTest, FailuresGiveTheirTexts) {
  make(full());
  put_png("\x89PNG\r\n\x1a\n not really a png at all, only its signature......");
  auto corrupt = call("clipboard.readImage");
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().kind(), NodeError::Kind::Internal);
  EXPECT_TRUE(corrupt.error().message().starts_with("Failed to read clipboard image: "))
      << corrupt.error().message();
  EXPECT_EQ(call("clipboard.hasImage").value(), (json{{"hasImage", false}}));

  auto fault = [](auto set) {
    desktop::PasteboardFaults f;
    set(f);
    return f;
  };
  struct Case {
    desktop::PasteboardFaults faults;
    std::string command;
    json params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {fault([](auto& f) { f.open = "no pasteboard server"; }),
       "clipboard.read",
       {},
       "Failed to access clipboard: no pasteboard server"},
      {fault([](auto& f) { f.read = "read refused"; }),
       "clipboard.read",
       {},
       "Failed to read clipboard: read refused"},
      {fault([](auto& f) { f.read = "read refused"; }),
       "clipboard.readImage",
       {},
       "Failed to read clipboard image: read refused"},
      {fault([](auto& f) { f.write = "write refused"; }),
       "clipboard.write",
       {{"text", "x"}},
       "Failed to write clipboard: write refused"},
      {fault([](auto& f) { f.throw_on_open = true; }),
       "clipboard.read",
       {},
       "clipboard task panicked: pasteboard server connection lost"},
  };
  for (const auto& c : cases) {
    board_->set_faults(c.faults);
    expect_error(call(c.command, c.params), NodeError::Kind::Internal, c.message);
    EXPECT_EQ(call("clipboard.hasImage").value(), (json{{"hasImage", false}})) << c.message;
  }
}

// The clipboard helper serves the store of the folder it is installed in; a pasteboard over
// that folder is what this process's clipboard commands read and write.
class ClipboardThroughHelperTest : public ClipboardDomainTest {
 protected:
  void SetUp() override {
    ClipboardDomainTest::SetUp();
    folder_ = temp_path() / "app";
    std::filesystem::create_directories(folder_);
    std::filesystem::permissions(temp_path(), std::filesystem::perms(0755));
    const auto helper = folder_ / "tendril-macos-helper";
    std::filesystem::copy_file(std::filesystem::path(PELTO_DESKTOP_TOOLS_DIR) / helper.filename(),
                               helper);
    std::filesystem::permissions(helper, std::filesystem::perms(0755));
    ::setenv("TENDRIL_MACOS_HELPER_PATH", helper.c_str(), 1);
    board_ = std::make_shared<desktop::Pasteboard>(folder_);
    make(full());
  }
  void TearDown() override { ::unsetenv("TENDRIL_MACOS_HELPER_PATH"); }
  static tendril::Deadline deadline() { return tendril::deadline_after_ms(20'000).value(); }
  // The adapter's clipboard is the helper's whatever desktop it is over; an empty one serves.
  const tendril::macos::MacosAdapter adapter_{desktop::SimulatedDesktop::parse("{}").value(),
                                              desktop::system_process_table()};
  std::filesystem::path folder_;
};

// The gateway's clipboard.read and clipboard.write reach the same pasteboard as the helper.
TEST_F(ClipboardThroughHelperTest, TextWrittenByOneSideIsReadByTheOtherThroughTheGateway) {
  const auto broker = rig_->broker;
  const auto policy = full();
  testing::RuntimeFixture node(DomainSet{clipboard_domain(board_)}, std::chrono::milliseconds(5000),
                               [broker, policy](const std::filesystem::path& security_dir) {
                                 return std::make_shared<approvals::ExecApprovalContext>(
                                     security_dir / approvals::kExecApprovalsFile, policy, broker);
                               });
  pelto::test::WsServer server;
  ASSERT_TRUE(node.configure(node.config(server.url(), "A")));
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testing::accept_handshake(*peer));

  const std::string text = "from the helper \xe2\x9c\x93";
  ASSERT_TRUE(adapter_.write_clipboard(tendril::ClipboardContent(std::in_place_index<0>, text),
                                       deadline()));
  auto read = testing::invoke_over(*peer, "r-1", "clipboard.read", json::object());
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->value("ok", false)) << read->dump();
  EXPECT_EQ(json::parse((*read)["payloadJSON"].get<std::string>()),
            (json{{"hasText", true}, {"text", text}}));

  auto written =
      testing::invoke_over(*peer, "w-1", "clipboard.write", {{"text", "from the command"}});
  ASSERT_TRUE(written && written->value("ok", false)) << (written ? written->dump() : "none");
  auto back = adapter_.read_clipboard(tendril::ClipboardReadKind::Auto, deadline());
  ASSERT_TRUE(back && *back) << (back ? "empty" : back.error().message);
  EXPECT_EQ(std::get<0>(**back), "from the command");
  // Another process that opens the folder sees the same pasteboard and its count.
  EXPECT_EQ(desktop::Pasteboard(folder_).change_count(), board_->change_count());
  EXPECT_GE(board_->change_count(), 2);
}

}  // namespace
}  // namespace pelto::node_runtime::clipboard
