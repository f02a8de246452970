#include "app/router/document_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app/documents.hpp"
#include "app/proxy_state.hpp"
#include "common/async/runtime.hpp"
#include "platform/framework/page_driver.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app::router {
namespace {

namespace fw = pelto::framework;
namespace fs = std::filesystem;
using Kind = fw::DialogAnswer::Kind;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

template <class R>
std::string error_of(const R& r) {
  return r ? std::string("<ok>") : r.error();
}

TEST(DocumentRequests, ResourceIdHeader) {
  const std::string invalid = "Invalid file resource ID";
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint32_t> rid;
  };
  for (const auto& c : std::vector<Case>{{"+5", 5},
                                         {"4294967295", 4294967295u},
                                         {"4294967296", {}},
                                         {"5\t", {}},
                                         {"\t", {}},
                                         {"", {}},
                                         {"+", {}},
                                         {"-1", {}},
                                         {std::nullopt, {}}}) {
    fw::Headers headers;
    if (c.value) headers["X-Document-Save-Target"] = *c.value;
    auto r = read_resource_id_header(headers, "X-Document-Save-Target");
    if (c.rid) {
      EXPECT_EQ(r, *c.rid) << *c.value;
    } else {
      EXPECT_EQ(error_of(r), invalid) << c.value.value_or("<missing>");
    }
  }
}

TEST(DocumentRequests, BinaryBody) {
  auto array = [](fw::Json j) { return fw::InvokeBody(pelto::json::from_ordered(j)); };
  EXPECT_EQ(read_binary_body(array({1, 2, 255})), std::string("\x01\x02\xff"));
  EXPECT_EQ(read_binary_body(fw::InvokeBody(std::string("raw\0x", 5))), std::string("raw\0x", 5));
  for (const auto& bad : {fw::Json{256}, fw::Json{-1}, fw::Json{1.5}, fw::Json::object()}) {
    EXPECT_EQ(error_of(read_binary_body(array(bad))), "Expected binary file contents")
        << bad.dump();
  }
}

TEST(DocumentRequests, RecentPathsKeepOneEntryPerPathNewestFirstAtMostFifteen) {
  RecentDocumentPaths recent;
  recent.record("w", "/a/x.docx");
  recent.record("w", "/a/y.docx");
  recent.record("w", "/a//x.docx");  // the same file, component by component
  EXPECT_EQ(recent.paths("w"), (std::vector<std::string>{"/a//x.docx", "/a/y.docx"}));
  for (int i = 0; i < 15; ++i) recent.record("w", "/b/" + std::to_string(i));
  auto list = recent.paths("w");
  ASSERT_EQ(list.size(), 15u);
  EXPECT_EQ(list.front(), "/b/14");
  EXPECT_EQ(list.back(), "/b/0");
  EXPECT_TRUE(recent.paths("other").empty());
}

class Documents : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ =
        std::make_shared<FrontEndRouter>(RouterServices{tasks_, proxy_, dir_.path() / "data"});
    app_.set_command_router([r = router_](fw::App& a, fw::Invoke& c) { return r->route(a, c); });
    app_.manage(std::make_shared<RecentDocumentPaths>());
    for (const auto* label : {"main", "mini-chat"}) {
      app_.create_window(fw::WindowConfig{.label = label, .url = "index.html"}).value();
    }
    fs::create_directories(dir_.path() / "data" / "office-tmp");
    loop_ = std::thread([this] { app_.run([](fw::App&, fw::RunEvent&) {}); });
  }
  void TearDown() override {
    app_.exit(0);
    loop_.join();
  }

  // Picks `path` in the save dialog of `window` and answers its resource id.
  std::uint32_t pick(const fs::path& path, const std::string& window = "main") {
    app_.dialogs().queue({Kind::Picked, path.string()});
    auto r = driver_.call("pick_document_save_target", {{"filters", fw::Json::array()}}, window);
    EXPECT_TRUE(r) << error_of(r);
    return r ? (*r)["rid"].get<std::uint32_t>() : 0;
  }
  fw::Result<fw::Json> write_doc(std::uint32_t rid, std::string bytes,
                                 const std::string& window = "main") {
    return driver_.call_raw("write_document_atomically", std::move(bytes),
                            {{"X-Document-Save-Target", std::to_string(rid)}}, window);
  }

  pelto::test::TempDir dir_;
  pelto::async::Runtime runtime_{2};
  std::shared_ptr<proxy::BackgroundTasks> tasks_ =
      std::make_shared<proxy::BackgroundTasks>(runtime_.executor());
  std::shared_ptr<ProxyState> proxy_ = ProxyState::create("https://api.example.com").value();
  fw::App app_{fw::AppConfig{}};
  fw::PageDriver driver_{app_};
  std::shared_ptr<FrontEndRouter> router_;
  std::thread loop_;
};

TEST_F(Documents, SaveDialogProposesAndAnswers) {
  const auto docs = dir_.path() / "docs";
  fs::create_directories(docs);
  const auto chosen = docs / "report.docx";
  app_.dialogs().queue({Kind::Picked, "file://" + chosen.string()});
  auto r = driver_.call("pick_document_save_target",
                        {{"title", "Save as"},
                         {"defaultPath", (docs / "draft.docx").string()},
                         {"filters", {{{"name", "Word"}, {"extensions", {"docx", "doc"}}}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["path"], chosen.string());
  EXPECT_TRUE(app_.fs_scope().is_allowed(chosen));
  EXPECT_EQ(app_.try_state<RecentDocumentPaths>()->paths("main"),
            std::vector<std::string>{chosen.string()});
  auto shown = app_.dialogs().shown_save().back();
  EXPECT_EQ(shown.parent, "main");
  EXPECT_EQ(shown.title, "Save as");
  EXPECT_EQ(shown.file_name, "draft.docx");
  EXPECT_EQ(shown.start_folder, docs.string());
  EXPECT_EQ(shown.filters, (std::vector<fw::DialogFilter>{{"Word", {"docx", "doc"}}}));

  // A bare name proposes only the name; a cancel answers null; no answer is a closed channel.
  app_.dialogs().queue({Kind::Cancelled, {}});
  auto cancelled = driver_.call("pick_document_save_target",
                                {{"defaultPath", "notes.docx"}, {"filters", fw::Json::array()}});
  EXPECT_EQ(cancelled, fw::Json(nullptr));
  EXPECT_EQ(app_.dialogs().shown_save().back().file_name, "notes.docx");
  EXPECT_EQ(app_.dialogs().shown_save().back().start_folder, std::nullopt);
  auto closed = driver_.call("pick_document_save_target", {{"filters", fw::Json::array()}});
  EXPECT_EQ(error_of(closed), "channel closed");
  app_.dialogs().queue({Kind::Picked, "relative.docx"});
  auto relative = driver_.call("pick_document_save_target", {{"filters", fw::Json::array()}});
  EXPECT_EQ(error_of(relative), "Expected an absolute document path");
}

TEST_F(Documents, WritesReplaceTheTargetAndKeepItsMode) {
  const auto target = dir_.path() / "a.docx";
  write(target, "old");
  ::chmod(target.c_str(), 0640);
  const auto rid = pick(target);
  ASSERT_TRUE(write_doc(rid, "new bytes"));
  EXPECT_EQ(slurp(target), "new bytes");
  EXPECT_EQ(mode_of(target), 0640u);
  auto as_array = driver_.call("write_document_atomically", fw::Json{104, 105}, "main",
                               {{"X-Document-Save-Target", "+" + std::to_string(rid)}});
  ASSERT_TRUE(as_array) << as_array.error();
  EXPECT_EQ(slurp(target), "hi");
  // A resource id is only good in the window that picked it.
  EXPECT_EQ(error_of(write_doc(rid, "x", "mini-chat")), "Invalid document save target");
  EXPECT_EQ(slurp(target), "hi");
}

TEST_F(Documents, DestroyedWindowReleasesItsTargets) {
  const auto rid = pick(dir_.path() / "b.docx", "mini-chat");
  auto window = app_.window("mini-chat");
  std::weak_ptr<SaveTarget> target = window->resources().get<SaveTarget>(rid);
  ASSERT_FALSE(target.expired());
  ASSERT_TRUE(window->destroy());
  EXPECT_TRUE(target.expired());
}

TEST_F(Documents, PublishCopiesOnlyStagedDocuments) {
  const auto office = dir_.path() / "data" / "office-tmp";
  const auto target = dir_.path() / "c.xlsx";
  const auto rid = pick(target);
  write(office / "staged.xlsx", "published");
  auto r = driver_.call("publish_staged_document",
                        {{"rid", rid}, {"temporary", (office / "staged.xlsx").string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(target), "published");
  EXPECT_TRUE(fs::exists(office / "staged.xlsx"));

  write(dir_.path() / "outside.xlsx", "outside");
  fs::create_symlink(dir_.path() / "outside.xlsx", office / "link.xlsx");
  for (const auto& temporary : {dir_.path() / "outside.xlsx", office / "link.xlsx"}) {
    auto refused =
        driver_.call("publish_staged_document", {{"rid", rid}, {"temporary", temporary.string()}});
    EXPECT_EQ(error_of(refused), "Invalid staged document path") << temporary;
  }
  EXPECT_EQ(slurp(target), "published");
  EXPECT_TRUE(fs::exists(dir_.path() / "outside.xlsx"));
}

TEST_F(Documents, PromoteMovesOnlyStagedFilesOntoPickedTargets) {
  const auto office = dir_.path() / "data" / "office-tmp";
  const auto target = dir_.path() / "d.pptx";
  write(target, "before");
  ::chmod(target.c_str(), 0604);
  pick(target);
  write(office / "t.pptx", "after");
  write(dir_.path() / "loose.pptx", "loose");
  auto promote = [&](const fs::path& temporary, const fs::path& path) {
    return driver_.call("promote_file_atomically",
                        {{"temporary", temporary.string()}, {"path", path.string()}});
  };
  EXPECT_EQ(error_of(promote(dir_.path() / "loose.pptx", target)), "Invalid staged document path");
  EXPECT_EQ(error_of(promote(office / "t.pptx", dir_.path() / "unpicked.pptx")),
            "Invalid document save target");
  EXPECT_EQ(slurp(target), "before");
  auto r = promote(office / "t.pptx", target);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(target), "after");
  EXPECT_EQ(mode_of(target), 0604u);
  EXPECT_FALSE(fs::exists(office / "t.pptx"));
  EXPECT_TRUE(fs::exists(dir_.path() / "loose.pptx"));
}

}  // namespace
}  // namespace pelto::app::router
