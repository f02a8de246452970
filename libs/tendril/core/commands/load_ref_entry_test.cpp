#include "tendril/core/commands/load_ref_entry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tendril/core/refs/ref_map.hpp"
#include "tendril/core/storage/private_files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class LoadRefTest : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    home_ = std::make_unique<pelto::test::ScopedEnv>("TENDRIL_HOME", temp_path().string());
    RefMap map;
    RefEntry e;
    e.pid = 321;
    e.process_instance = "macos-proc-v1:1700000000:5";
    e.role = "button";
    e.name = "OK";
    ASSERT_TRUE(insert_ref_entry(map, e));
    const fs::path session = temp_path() / "sessions" / "s1";
    ASSERT_TRUE(
        write_private_file(refmap_path(session, "s8f3k2p9"), serialize_ref_map(map).value()));
  }
  CommandContext context(std::optional<std::string> session = "s1") {
    return {session, SessionTrace::to_file(temp_path() / "trace.jsonl").strict(), false};
  }
  std::vector<json> events() const {
    std::ifstream in(temp_path() / "trace.jsonl");
    std::vector<json> out;
    std::string line;
    while (std::getline(in, line)) {
      auto e = json::parse(line);
      if (e["event"] != "trace.meta") out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<pelto::test::ScopedEnv> home_;
};

TEST_F(LoadRefTest, AQualifiedRefLoadsItsEntryAndIsTraced) {
  auto entry = load_ref_entry("@s8f3k2p9:e1", context());
  ASSERT_TRUE(entry) << automation_error_text(entry.error());
  EXPECT_EQ(entry->pid, 321u);
  EXPECT_EQ(entry->role, "button");
  const auto trace = events();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0]["event"], "ref.resolve.start");
  EXPECT_EQ(trace[0]["ref"], "@s8f3k2p9:e1");
  EXPECT_EQ(trace[1]["event"], "ref.resolve.entry");
  EXPECT_EQ(trace[1]["pid"], 321);
  EXPECT_EQ(trace[1]["name"], (json{{"redacted", true}}));  // element texts never reach a trace
}

TEST_F(LoadRefTest, TextsThatDoNotParseAreRefusedWithoutAnEvent) {
  const std::string bare = "expected @<snapshot_id>:e<N>";
  for (const char* text :
       {"@e1", "s8f3k2p9:e1", "@s8f3k2p9:e0", "@s8f3k2p9:e", "@s8f3k2p9:e12345678901",
        "@s8f3k2p9:e4294967296", "@s8f3k2p9:e1x", ""}) {
    auto r = load_ref_entry(text, context());
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(error_code_of(r.error()), "INVALID_ARGS") << text;
    EXPECT_NE(automation_error_text(r.error()).find(bare), std::string::npos) << text;
  }
  for (const char* text : {"@ab:e1", "@my:ex:e3"}) {
    auto r = load_ref_entry(text, context());
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(automation_error_text(r.error()).starts_with("Invalid snapshot_id '")) << text;
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(LoadRefTest, MissingEntriesSnapshotsAndOversizedMaps) {
  auto stale = load_ref_entry("@s8f3k2p9:e01", context());
  ASSERT_FALSE(stale);
  EXPECT_EQ(error_code_of(stale.error()), "STALE_REF");
  EXPECT_EQ(events().back()["event"], "ref.resolve.error");
  EXPECT_EQ(events().back()["code"], "STALE_REF");

  for (const auto& session : {std::optional<std::string>("s2"), std::optional<std::string>()}) {
    auto other = load_ref_entry("@s8f3k2p9:e1", context(session));
    ASSERT_FALSE(other);
    ASSERT_EQ(other.error().source, ErrorSource::Structured);
    EXPECT_EQ(other.error().code, ErrorCode::SnapshotNotFound);
    EXPECT_EQ(other.error().message, "Snapshot 's8f3k2p9' not found");
    EXPECT_EQ(other.error().delivery, DispatchDisposition::NotDelivered);
    EXPECT_TRUE(other.error().suggestion->ends_with("will fail the same way"));
  }

  const fs::path big = refmap_path(temp_path() / "sessions" / "s1", "sbig1");
  ASSERT_TRUE(write_private_file(big, std::string(1'048'577, ' ')));
  auto too_big = load_ref_entry("@sbig1:e1", context());
  ASSERT_FALSE(too_big);
  const auto last = events().back();
  EXPECT_EQ(last["event"], "ref.resolve.error");
  EXPECT_EQ(last["snapshot_id"], "sbig1");
  EXPECT_EQ(last["message"], automation_error_text(too_big.error()));
}

}  // namespace
}  // namespace tendril
