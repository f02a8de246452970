#include "app/router/document_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/documents/documents.hpp"
#include "app/proxy/proxy_state.hpp"
#include "common/async/runtime.hpp"
#include "common/log/log.hpp"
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
  return r ? std::string("<ok>") : r.error().message;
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

  // Reruns this one test as uid/gid 65534; true when it did (the caller then stops).
  static bool rerun_unprivileged() {
    if (::geteuid() != 0) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::execl("/proc/self/exe", "pelto_app_tests", filter.c_str(), static_cast<char*>(nullptr));
      ::_exit(4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return true;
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

// Root may keep any owner and ignores modes, so this runs as uid 65534 in a child: the save
// keeps the mode of root's file, and the owner and group become the saver's own.
TEST_F(Documents, SaveOverAnotherOwnersTargetKeepsItsMode) {
  static const char* kVar = "PELTO_TEST_FOREIGN_TARGET";
  if (::geteuid() == 0) {
    const auto shared = dir_.path() / "shared";
    fs::create_directories(shared);
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod(shared.c_str(), 0777);
    write(shared / "f.docx", "root's");
    ::chmod((shared / "f.docx").c_str(), 0646);
    ::setenv(kVar, (shared / "f.docx").c_str(), 1);
    rerun_unprivileged();
    ::unsetenv(kVar);
    EXPECT_EQ(slurp(shared / "f.docx"), "saved");
    return;
  }
  const char* foreign = std::getenv(kVar);
  if (!foreign) GTEST_SKIP() << "needs root to set up a target of another owner";
  const fs::path target = foreign;
  ASSERT_TRUE(write_doc(pick(target), "saved"));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0646u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());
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

// The open hand-off: the pending document, drops on an injected uptime clock, the open picker.
class Opening : public Documents {
 protected:
  using Clock = DroppedFilesState::Clock;
  void SetUp() override {
    Documents::SetUp();
    app_.manage(std::make_shared<PendingDocumentState>());
    app_.manage(drops_);
  }
  fw::Result<fw::Json> take_dropped(const std::string& path, const std::string& window = "main") {
    return driver_.call("take_dropped_document", {{"path", path}}, window);
  }
  fw::Result<fw::Json> open(fw::Json args, const std::string& window = "main") {
    return driver_.call("pick_document_to_open", std::move(args), window);
  }

  Clock::time_point now_ = Clock::now();
  std::shared_ptr<DroppedFilesState> drops_ =
      std::make_shared<DroppedFilesState>([this] { return now_; });
};

TEST_F(Opening, PendingDocumentGoesToTheMainWindowOnlyAndOnlyItBecomesReadable) {
  const auto first = dir_.path() / "first.xlsx";
  const auto second = dir_.path() / "second.xlsx";
  write(first, "1");
  write(second, "2");
  queue_document_open(app_, first.string());
  queue_document_open(app_, second.string());
  auto events = driver_.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "document://open");
  EXPECT_EQ(events[0].payload, fw::Json(nullptr));

  EXPECT_EQ(driver_.call("take_pending_document", fw::Json::object(), "mini-chat"),
            fw::Json(nullptr));
  auto taken = driver_.call("take_pending_document");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ((*taken)["path"], second.string());
  auto rid = (*taken)["rid"].get<std::uint32_t>();
  EXPECT_TRUE(app_.window("main")->resources().get<SaveTarget>(rid));
  EXPECT_EQ(driver_.read_file(second.string()), "2");
  EXPECT_EQ(error_of(driver_.read_file((dir_.path() / "other.xlsx").string())),
            "forbidden path: " + (dir_.path() / "other.xlsx").string());
  EXPECT_EQ(driver_.call("take_pending_document"), fw::Json(nullptr));

  // A refused grant is only logged; taking the document then answers the scope's refusal.
  pelto::log::Capture log;
  app_.fs_scope().refuse(first, "outside the scope");
  queue_document_open(app_, first.string());
  EXPECT_TRUE(log.contains("[document] could not grant read access to " + first.string() +
                           ": outside the scope"));
  EXPECT_EQ(error_of(driver_.call("take_pending_document")), "outside the scope");
}

TEST_F(Opening, DropsAuthorizeOnceOnTheirWindowForThirtySeconds) {
  const auto refused = [](const std::string& p) {
    return "File was not supplied by a recent native drop: " + p;
  };
  const auto t0 = now_;
  drops_->record_drop("main", {"/d/a.xlsx", "/d/b.xlsx"}, t0);
  now_ = t0 + std::chrono::milliseconds(30000);
  auto taken = take_dropped("/d/a.xlsx");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ((*taken)["path"], "/d/a.xlsx");
  EXPECT_EQ(error_of(take_dropped("/d/a.xlsx")), refused("/d/a.xlsx"));
  now_ = t0 + std::chrono::seconds(31);
  EXPECT_EQ(error_of(take_dropped("/d/b.xlsx")), refused("/d/b.xlsx"));

  drops_->record_drop("main", {"/d/c.pdf"}, now_);
  EXPECT_EQ(error_of(take_dropped("/d/c.pdf", "mini-chat")), refused("/d/c.pdf"));

  // One unknown path refuses the whole list and uses up nothing.
  const auto dropped = dir_.path() / "dropped.docx";
  write(dropped, "dropped");
  drops_->record_drop("main", {dropped.string()}, now_);
  EXPECT_EQ(error_of(driver_.call("authorize_dropped_files",
                                  {{"paths", {dropped.string(), "/d/never.docx"}}})),
            refused("/d/never.docx"));
  EXPECT_FALSE(driver_.read_file(dropped.string()));
  EXPECT_EQ(driver_.call("authorize_dropped_files", {{"paths", {dropped.string(), "/d/c.pdf"}}}),
            fw::Json({dropped.string(), "/d/c.pdf"}));
  EXPECT_EQ(driver_.read_file(dropped.string()), "dropped");
  EXPECT_EQ(error_of(take_dropped("/d/c.pdf")), refused("/d/c.pdf"));
}

TEST_F(Opening, PickerReopensARecentDocumentOrAsksWhereItWas) {
  const auto folder = dir_.path() / "docs";
  fs::create_directories(folder);
  const auto recent = folder / "recent.docx";
  write(recent, "r");
  app_.try_state<RecentDocumentPaths>()->record("main", recent.string());
  const fw::Json extensions = {"docx", "xlsx"};

  app_.dialogs().queue({Kind::Cancelled, {}});
  auto reopened = open({{"extensions", extensions}, {"recentPath", recent.string()}});
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ((*reopened)["path"], recent.string());
  EXPECT_TRUE(app_.dialogs().shown_open().empty());

  // Another window never picked it: that one asks, and the queued cancel answers null.
  EXPECT_EQ(open({{"extensions", extensions}, {"recentPath", recent.string()}}, "mini-chat"),
            fw::Json(nullptr));
  ASSERT_EQ(app_.dialogs().shown_open().size(), 1u);
  EXPECT_EQ(app_.dialogs().shown_open()[0].parent, "mini-chat");

  fs::remove(recent);
  const auto chosen = folder / "chosen file.xlsx";
  write(chosen, "c");
  app_.dialogs().queue({Kind::Picked, "file://" + folder.string() + "/chosen%20file.xlsx"});
  auto picked = open({{"extensions", extensions}, {"recentPath", recent.string()}});
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ((*picked)["path"], chosen.string());
  auto shown = app_.dialogs().shown_open().back();
  EXPECT_EQ(shown.start_folder, folder.string());
  EXPECT_EQ(shown.file_name, "recent.docx");
  EXPECT_EQ(shown.filters, (std::vector<fw::DialogFilter>{{"Documents", {"docx", "xlsx"}}}));
  EXPECT_EQ(app_.try_state<RecentDocumentPaths>()->paths("main").front(), chosen.string());
  EXPECT_EQ(driver_.read_file(chosen.string()), "c");

  EXPECT_EQ(error_of(open({{"extensions", extensions}, {"recentPath", "docs/recent.docx"}})),
            "channel closed");
  shown = app_.dialogs().shown_open().back();
  EXPECT_EQ(shown.start_folder, std::nullopt);
  EXPECT_EQ(shown.file_name, std::nullopt);
  app_.dialogs().queue({Kind::Picked, "file://server/share/a.docx"});
  EXPECT_EQ(error_of(open({{"extensions", extensions}})), "URL is not a valid path");
}

// Downloads run against the fixture's windows.
class Downloads : public Documents {
 protected:
  fw::Result<fw::Json> begin(std::uint32_t target_rid) {
    return driver_.call("begin_attachment_download", {{"rid", target_rid}});
  }
  fw::Result<fw::Json> append(std::uint32_t rid, std::string bytes) {
    return driver_.call_raw("append_attachment_download", std::move(bytes),
                            {{"X-Attachment-Download", std::to_string(rid)}});
  }
  fw::Result<fw::Json> commit(std::uint32_t rid) {
    return driver_.call("commit_attachment_download", {{"rid", rid}});
  }
  static std::size_t count(const fs::path& dir, std::string_view prefix) {
    std::size_t n = 0;
    if (!fs::exists(dir)) return 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(prefix)) ++n;
    }
    return n;
  }
};

TEST_F(Downloads, StagedBesideTheTargetAndCommittedWithoutDialog) {
  const auto target = dir_.path() / "a.bin";
  write(target, "old");
  const auto rid = begin(pick(target)).value().get<std::uint32_t>();
  EXPECT_EQ(count(dir_.path(), ".pelto-"), 1u);
  ASSERT_TRUE(append(rid, "new "));
  ASSERT_TRUE(driver_.call("append_attachment_download", fw::Json{98, 121, 116, 101, 115}, "main",
                           {{"X-Attachment-Download", std::to_string(rid)}}));
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(commit(rid), fw::Json(true));
  EXPECT_EQ(slurp(target), "new bytes");
  EXPECT_TRUE(app_.dialogs().shown_messages().empty());
  EXPECT_EQ(error_of(commit(rid)), "Download is already closed");
  EXPECT_EQ(error_of(append(rid, "late")), "Download is already closed");
  EXPECT_EQ(count(dir_.path(), ".pelto-"), 0u);
  // Only a download of this window is one.
  EXPECT_EQ(error_of(commit(pick(target))), "Invalid attachment download");
}

TEST_F(Downloads, NeverCommittedLeavesNothingAndAChangedTargetIsRefused) {
  const auto target = dir_.path() / "b.bin";
  write(target, "old");
  const auto save_rid = pick(target);
  const auto rid = begin(save_rid).value().get<std::uint32_t>();
  ASSERT_TRUE(append(rid, "part"));
  app_.window("main")->resources().close(rid);
  EXPECT_EQ(count(dir_.path(), ".pelto-"), 0u);

  const auto second = begin(save_rid).value().get<std::uint32_t>();
  ASSERT_TRUE(append(second, "mine"));
  write(dir_.path() / "other", "theirs");
  fs::rename(dir_.path() / "other", target);
  EXPECT_EQ(error_of(commit(second)), "The target changed while writing " + target.string());
  EXPECT_EQ(slurp(target), "theirs");
}

TEST_F(Downloads, ReadOnlyFolderCachesAndAsksBeforeOverwriting) {
  if (rerun_unprivileged()) return;
  const auto folder = dir_.path() / "ro";
  fs::create_directories(folder);
  const auto target = folder / "t.bin";
  write(target, "original");
  ::chmod(folder.c_str(), 0555);
  const auto cache = dir_.path() / "data" / "attachment-downloads";
  auto download = [&](std::string bytes) {
    auto rid = begin(pick(target)).value().get<std::uint32_t>();
    EXPECT_TRUE(append(rid, std::move(bytes)));
    return rid;
  };

  auto refused = download("refused");
  EXPECT_EQ(count(cache, "attachment-"), 1u);
  app_.dialogs().queue({Kind::Refused, {}});
  EXPECT_EQ(commit(refused), fw::Json(false));
  auto shown = app_.dialogs().shown_messages().back();
  EXPECT_EQ(shown.title, "覆盖原文件？");
  EXPECT_EQ(shown.text, target.string() +
                            "\n\n此目录无法创建临时文件。原地覆盖时，如果写入失败或应用退出，"
                            "文件可能损坏。");
  EXPECT_EQ(shown.accept, "覆盖");
  EXPECT_EQ(shown.refuse, "取消");
  EXPECT_EQ(slurp(target), "original");
  EXPECT_EQ(count(cache, "attachment-"), 0u);

  EXPECT_EQ(error_of(commit(download("closed"))), "channel closed");

  g_overwrite_failure_for_tests = [] { return std::optional<std::string>("disk full"); };
  auto failing = download("failing");
  app_.dialogs().queue({Kind::Accepted, {}});
  EXPECT_EQ(error_of(commit(failing)), "写入失败，已恢复原文件。disk full");
  g_overwrite_failure_for_tests = nullptr;
  EXPECT_EQ(slurp(target), "original");

  auto accepted = download("overwritten");
  app_.dialogs().queue({Kind::Accepted, {}});
  EXPECT_EQ(commit(accepted), fw::Json(true));
  EXPECT_EQ(slurp(target), "overwritten");
  EXPECT_EQ(count(cache, ""), 0u);

  // Without an existing target there is nothing to overwrite.
  EXPECT_EQ(error_of(begin(pick(folder / "new.bin"))).rfind("Unable to stage ", 0), 0u);
  ::chmod(folder.c_str(), 0755);
}

}  // namespace
}  // namespace pelto::app::router
