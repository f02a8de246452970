// The built executable, run as a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/app/test_helpers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/live_scene.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/session/test_workbook.hpp"

namespace pelto::app {
namespace {

using namespace std::chrono_literals;
using testing::Child;

class ExecutableTest : public pelto::test::TempDirTest {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"PELTO_DATA_DIR", temp_path().string()},
            {"TENDRIL_HOME", (temp_path() / "tendril").string()}};
  }
};

TEST_F(ExecutableTest, WithoutArgumentsStartsUpAndExitsCleanly) {
  Child pelto({PELTO_BINARY}, env());
  ASSERT_TRUE(pelto.started());
  pelto.close_stdin();
  EXPECT_EQ(pelto.wait(10s), 0);
  auto err = pelto.drain_stderr();
  EXPECT_NE(err.find("NodeRuntime created (idle, waiting for configure_node_runtime)"),
            std::string::npos)
      << err;
  EXPECT_TRUE(std::filesystem::is_directory(temp_path() / "transfers"));
}

TEST_F(ExecutableTest, PageChannelAnswersAndTakesASecondLaunchsDocument) {
  Child first({PELTO_BINARY, "--page-channel"}, env());
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.write("{\"id\":7,\"cmd\":\"no_such_command\",\"args\":{}}\n"));
  EXPECT_EQ(first.read_line(10s),
            "{\"id\":7,\"ok\":false,\"error\":\"Command no_such_command not found\"}");

  auto book = temp_.write("work/report.xlsx", "x");
  Child second({PELTO_BINARY, "--new-window", book.string()}, env());
  ASSERT_TRUE(second.started());
  second.close_stdin();
  EXPECT_EQ(second.wait(10s), 0);
  EXPECT_NE(second.drain_stderr().find("handed the launch to the running instance"),
            std::string::npos);
  EXPECT_EQ(first.read_line(10s),
            "{\"event\":\"document://open\",\"target\":null,\"payload\":null}");

  ASSERT_TRUE(first.write("{\"id\":8,\"window\":\"mini-chat\",\"cmd\":\"still_nothing\"}\n"));
  EXPECT_EQ(first.read_line(10s),
            "{\"id\":8,\"ok\":false,\"error\":\"no window with label mini-chat\"}");
  first.close_stdin();  // end of input quits the way the tray's Quit does
  EXPECT_EQ(first.wait(10s), 0);
  auto err = first.drain_stderr();
  EXPECT_NE(err.find("Quit: NodeRuntime disconnected"), std::string::npos) << err;
  EXPECT_EQ(first.read_line(1s), std::nullopt);
}

// A document on the command line, then a relative one from a second launch in another folder:
// the pages hear of each and take it from the main window.
TEST_F(ExecutableTest, LaunchDocumentsReachTheMainWindow) {
  const auto first_book = temp_.write("work/first.xlsx", "1");
  temp_.write("elsewhere/sub/second.docx", "2");
  Child first({PELTO_BINARY, "--page-channel", first_book.string()}, env());
  ASSERT_TRUE(first.started());
  const std::string opened = "{\"event\":\"document://open\",\"target\":null,\"payload\":null}";
  EXPECT_EQ(first.read_line(10s), opened);
  ASSERT_TRUE(first.write("{\"id\":2,\"cmd\":\"take_pending_document\"}\n"));
  EXPECT_EQ(first.read_line(10s), "{\"id\":2,\"ok\":true,\"result\":{\"path\":\"" +
                                      first_book.string() + "\",\"rid\":1}}");

  Child second(
      {"/usr/bin/env", "-C", (temp_path() / "elsewhere").string(), PELTO_BINARY, "sub/second.docx"},
      env());
  ASSERT_TRUE(second.started());
  second.close_stdin();
  EXPECT_EQ(second.wait(10s), 0);
  EXPECT_EQ(first.read_line(10s), opened);
  ASSERT_TRUE(first.write("{\"id\":3,\"cmd\":\"take_pending_document\"}\n"));
  EXPECT_EQ(first.read_line(10s), "{\"id\":3,\"ok\":true,\"result\":{\"path\":\"" +
                                      (temp_path() / "elsewhere/sub/second.docx").string() +
                                      "\",\"rid\":2}}");
  first.close_stdin();
  EXPECT_EQ(first.wait(10s), 0);
}

TEST_F(ExecutableTest, VersionStillAnswers) {
  Child pelto({PELTO_BINARY, "--version"}, env());
  ASSERT_TRUE(pelto.started());
  auto line = pelto.read_line(10s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("pelto ")) << *line;
  EXPECT_EQ(pelto.wait(10s), 0);
}

// Started again by the automation library as its permission helper, the executable answers the
// library's one reply and exits, and starts neither the application nor the page channel.
TEST_F(ExecutableTest, AsThePermissionHelperAnswersOneReplyAndStartsNothing) {
  auto vars = env();
  const std::string token(64, 'a');
  vars["TENDRIL_PERMISSION_HELPER"] = "v1";
  vars["TENDRIL_PERMISSION_OPERATION"] = "automation";
  vars["TENDRIL_PERMISSION_TOKEN"] = token;
  vars["TENDRIL_PERMISSION_PARENT_PID"] = std::to_string(::getpid());
  vars["TENDRIL_PERMISSION_PARENT_INSTANCE"] = "macos-proc-v1:1:0";
  vars["TENDRIL_PERMISSION_EXECUTABLE"] = PELTO_BINARY;
  Child helper({PELTO_BINARY, "--page-channel"}, vars);
  ASSERT_TRUE(helper.started());
  auto reply = helper.read_line(10s);
  EXPECT_EQ(helper.wait(10s), 0);
  ASSERT_TRUE(reply);
  const auto answer = nlohmann::json::parse(*reply, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << *reply;
  EXPECT_EQ(answer.size(), 4u);
  EXPECT_EQ(answer.value("version", 0), 1);
  EXPECT_EQ(answer.value("token", ""), token);
  EXPECT_EQ(answer.value("operation", ""), "automation");
  EXPECT_TRUE(answer.at("granted").is_boolean());
  EXPECT_EQ(helper.read_line(1s), std::nullopt);
  EXPECT_EQ(helper.drain_stderr(), "");
  EXPECT_FALSE(std::filesystem::exists(temp_path() / "transfers"));
}

// The desktop's applications and its process group are pelto's children: they end with it and
// are collected before it exits. A child it left behind would be this test's zombie, the test
// being the subreaper of its orphans, as it would be an init's that collects nothing.
TEST_F(ExecutableTest, TheDesktopsProcessesEndWithItAndAreCollected) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string name = pelto::test::unique_name("Ending");
  const auto folder = temp_path() / "desktop" / (name + ".app");
  std::filesystem::create_directories(folder / "Contents" / "MacOS");
  const auto program = folder / "Contents" / "MacOS" / name;
  std::filesystem::copy_file(PELTO_SCENE_APP, program);
  const nlohmann::json app = {{"name", name},
                              {"bundle_id", "com.example.ending"},
                              {"executable", program.string()},
                              {"path", folder.string()},
                              {"windows", {{{"number", 3}, {"bounds", {100, 80, 420, 240}}}}}};
  const auto scene =
      temp_.write("desktop/desk.json", nlohmann::json{{"applications", {app}}}.dump());
  auto vars = env();
  vars["PELTO_DESKTOP_SCENE"] = scene.string();
  Child pelto({PELTO_BINARY, "--page-channel"}, vars);
  ASSERT_TRUE(pelto.started());

  // The live desktop's state names its group and the application's process once it is made.
  std::vector<pid_t> pids;
  const bool listed = pelto::test::eventually([&] {
    std::ifstream in(temp_path() / "desktop" / "desk.live.json");
    const auto state = nlohmann::json::parse(in, nullptr, false);
    if (!state.is_object() || !state.contains("running")) return false;
    pids = {state.value("group", pid_t{0})};
    for (const auto& a : state.at("running")) {
      if (a.value("name", "") == name) pids.push_back(a.value("pid", pid_t{0}));
    }
    return pids.size() == 2;
  });
  pelto.close_stdin();
  EXPECT_EQ(pelto.wait(std::chrono::seconds(20)), 0);
  ASSERT_TRUE(listed);
  for (const pid_t pid : pids) {
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << pid << " was left";
    // What was left is collected here, so this test leaves nothing behind either.
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ExecutableTest, AWorkbookLeftOpenLeavesNoIndexFolderBehind) {
  namespace tw = xlsx_engine::testing_workbook;
  std::string rows;
  for (int r = 1; r <= 600; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
            std::to_string(r) + "</v></c></row>";
  }
  const auto book = xlsx_engine::testing_package::write_package(
      temp_, "book.xlsx",
      tw::workbook_entries({{"S", tw::worksheet("<sheetData>" + rows + "</sheetData>"), {}, ""}}));
  const auto scratch = temp_path() / "scratch";
  std::filesystem::create_directories(scratch);
  auto vars = env();
  vars["TMPDIR"] = scratch.string();
  Child pelto({PELTO_BINARY, "--page-channel"}, vars);
  ASSERT_TRUE(pelto.started());
  const auto ask = [&](int id, const nlohmann::json& request) {
    const nlohmann::json call = {
        {"id", id}, {"cmd", "xlsx_engine_request"}, {"args", {{"request", request.dump()}}}};
    EXPECT_TRUE(pelto.write(call.dump() + "\n"));
    for (;;) {
      auto line = pelto.read_line(30s);
      if (!line) return nlohmann::json();
      auto answer = nlohmann::json::parse(*line, nullptr, false);
      if (answer.is_object() && answer.value("id", -1) == id) {
        return nlohmann::json::parse(answer["result"].get<std::string>());
      }
    }
  };
  const auto opened =
      ask(1, {{"version", 1}, {"requestId", "o"}, {"command", "open"}, {"path", book.string()}});
  ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
  const auto read =
      ask(2, {{"version", 1},
              {"requestId", "r"},
              {"command", "read_range"},
              {"sessionId", opened["result"]["sessionId"]},
              {"sheetId", opened["result"]["sheets"][0]["id"]},
              {"range", {{"startRow", 0}, {"endRow", 599}, {"startColumn", 0}, {"endColumn", 0}}}});
  ASSERT_TRUE(read.value("ok", false)) << read.dump();
  ASSERT_FALSE(std::filesystem::is_empty(scratch));

  // The pages go away with the workbook still open: its index goes with the application.
  pelto.close_stdin();
  EXPECT_EQ(pelto.wait(std::chrono::seconds(20)), 0);
  EXPECT_TRUE(std::filesystem::is_empty(scratch));
}

}  // namespace
}  // namespace pelto::app
