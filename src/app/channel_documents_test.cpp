// Documents saved and opened through `pelto --page-channel`: the pages call the picker, the
// user answers the panel with the channel's "dialog" verb, and the save writes the file.
#include <gtest/gtest.h>

#include "common/encoding/encoding.hpp"
#include "tests/support/app/channel_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app {
namespace {

namespace fs = std::filesystem;
using testing::ChannelClient;
using testing::error_text;
using testing::ok_result;
using Json = nlohmann::ordered_json;

class ChannelDocuments : public pelto::test::TempDirTest {
 protected:
  std::unique_ptr<ChannelClient> launch() {
    auto client = std::make_unique<ChannelClient>(
        std::map<std::string, std::string>{{"PELTO_DATA_DIR", (temp_path() / "data").string()},
                                           {"TENDRIL_HOME", (temp_path() / "tendril").string()}},
        temp_path() / "stderr.log");
    EXPECT_TRUE(client->started());
    return client;
  }
  // Saves `bytes` to the target the pages hold as `rid`.
  static Json write(ChannelClient& c, std::uint64_t rid, const std::string& bytes) {
    return c.send({{"cmd", "write_document_atomically"},
                   {"raw", pelto::encoding::base64_encode(bytes)},
                   {"headers", {{"X-Document-Save-Target", std::to_string(rid)}}}});
  }
};

TEST_F(ChannelDocuments, ASaveThroughTheSavePanelWritesTheFileAndACancelChangesNothing) {
  const fs::path folder = fs::canonical(temp_path());
  const fs::path target = folder / "report.docx";
  temp_.write("report.docx", "old report");
  auto pelto = launch();

  // The panel the picker shows waits for the user; the answer names the panel it took.
  const int picked =
      pelto->post({{"cmd", "pick_document_save_target"},
                   {"args",
                    {{"title", "Save report"},
                     {"defaultPath", target.string()},
                     {"filters", Json::array({{{"name", "Word"}, {"extensions", {"docx"}}}})}}}});
  auto panel = ok_result(pelto->driver("dialog", {{"path", target.string()}}));
  EXPECT_EQ(panel["kind"], "save");
  EXPECT_EQ(panel["parent"], "main");
  EXPECT_EQ(panel["title"], "Save report");
  EXPECT_EQ(panel["fileName"], "report.docx");
  EXPECT_EQ(panel["startFolder"], folder.string());
  auto chosen = ok_result(pelto->answer(picked));
  EXPECT_EQ(chosen["path"], target.string());
  const auto rid = chosen["rid"].get<std::uint64_t>();
  ok_result(write(*pelto, rid, "new report"));
  EXPECT_EQ(temp_.read("report.docx"), "new report");

  // Cancelled: the picker answers null and the document stays as it is.
  const int cancelled =
      pelto->post({{"cmd", "pick_document_save_target"}, {"args", {{"filters", Json::array()}}}});
  EXPECT_EQ(ok_result(pelto->driver("dialog", {{"cancel", true}}))["kind"], "save");
  EXPECT_EQ(ok_result(pelto->answer(cancelled)), Json(nullptr));
  EXPECT_EQ(temp_.read("report.docx"), "new report");

  // The open panel, answered before it shows: the answer waits for it.
  temp_.write("book.xlsx", "cells");
  auto early =
      pelto->post({{"driver", "dialog"}, {"path", "file://" + (folder / "book.xlsx").string()}});
  auto opened =
      ok_result(pelto->call("pick_document_to_open", {{"extensions", Json::array({"xlsx"})}}));
  EXPECT_EQ(opened["path"], (folder / "book.xlsx").string());
  EXPECT_EQ(ok_result(pelto->answer(early))["kind"], "open");

  EXPECT_EQ(error_text(pelto->driver("dialog", {{"path", 1}})),
            "the dialog verb takes \"path\" (a text), \"cancel\": true or \"accept\" (a boolean)");

  // A panel still showing when the application quits ends unanswered.
  const int left =
      pelto->post({{"cmd", "pick_document_save_target"}, {"args", {{"filters", Json::array()}}}});
  (void)left;
  EXPECT_EQ(pelto->quit(), 0) << pelto->log();
}

}  // namespace
}  // namespace pelto::app
