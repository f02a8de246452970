#include "tendril/core/trace/trace_read.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/temp_dir.hpp"

namespace tendril {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string line(json record) { return record.dump() + "\n"; }

std::vector<std::string> texts(const SessionTraceRead& r, TraceWarningKind kind) {
  std::vector<std::string> out;
  for (const auto& w : r.warnings) {
    if (w.kind == kind) out.push_back(w.text);
  }
  return out;
}

class TraceReadTest : public pelto::test::TempDirTest {};

TEST_F(TraceReadTest, SegmentsMergeByTimeThenPidThenLine) {
  temp_.write("20-1.jsonl", line({{"event", "a"}, {"ts_ms", 10}}) +
                                line({{"event", "b"}, {"ts_ms", 30}}) +
                                line({{"event", "c"}, {"ts_ms", 30}}));
  temp_.write("7-2.jsonl", line({{"event", "d"}, {"ts_ms", 30}}) + line({{"event", "e"}}) +
                               line({{"event", "f"}, {"ts_ms", 20}}));
  auto r = read_session_trace(temp_path());
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> order;
  for (const auto& e : r->events) order.push_back(e["event"]);
  // Each segment is merged in its own line order; equal times go to the lower pid first.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "d", "e", "f", "b", "c"}));
  EXPECT_EQ(r->events[0]["writer_pid"], 20);
  EXPECT_EQ(r->events[0]["segment"], "20-1");
  ASSERT_EQ(r->segments.size(), 2u);
  EXPECT_EQ(r->segments[0].stem, "20-1");  // byte order of the stems
  EXPECT_EQ(r->segments[1].pid, 7u);
}

TEST_F(TraceReadTest, UntimedRecordsSortFirst) {
  temp_.write("1-1.jsonl", line({{"event", "late"}, {"ts_ms", 5}}));
  temp_.write("2-1.jsonl", line({{"event", "untimed"}}));
  auto r = read_session_trace(temp_path());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->events[0]["event"], "untimed");
}

TEST_F(TraceReadTest, WarningsAndMalformedLines) {
  temp_.write("notes.txt", "hello");
  temp_.write(".trace-usage.json", "[1,2,3]");
  temp_.write("3-1.jsonl.tmp", "x");
  temp_.write("4-1.jsonl", line({{"event", "trace.meta"}, {"schema", 2}}) + line({{"event", "x"}}) +
                               "not json\n[1]\n\n{\"event\":\"cut\"}");
  fs::create_symlink(temp_path() / "4-1.jsonl", temp_path() / "5-1.jsonl");
  fs::create_directory(temp_path() / "screens");
  auto r = read_session_trace(temp_path());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(texts(*r, TraceWarningKind::ForeignFile),
            std::vector<std::string>{"Ignoring foreign file in trace directory: notes.txt"});
  EXPECT_EQ(texts(*r, TraceWarningKind::SymlinkedSegment),
            std::vector<std::string>{"Skipping symlinked segment: 5-1.jsonl"});
  EXPECT_EQ(texts(*r, TraceWarningKind::NewerSchema),
            std::vector<std::string>{"Segment schema 2 exceeds reader maximum 1"});
  ASSERT_EQ(r->segments.size(), 1u);
  EXPECT_EQ(r->segments[0].records, 2u);
  EXPECT_EQ(r->segments[0].malformed, 3u);  // not JSON, not an object, no newline at the end
  EXPECT_EQ(r->segments[0].schema, 2u);
  EXPECT_EQ(r->warnings.size(), 3u);
}

TEST_F(TraceReadTest, CommandsArePairedExceptTheReadersOwn) {
  const std::string pid = std::to_string(::getpid());
  temp_.write(pid + "-1.jsonl",
              line({{"event", "command.start"}, {"command", "snapshot"}, {"ts_ms", 1}}) +
                  line({{"event", "command.end"}, {"command", "snapshot"}, {"ts_ms", 2}}) +
                  line({{"event", "command.end"}, {"command", "act"}, {"ts_ms", 3}}) +
                  line({{"event", "command.start"},
                        {"command", "key"},
                        {"ts_ms", 4},
                        {"writer_proc_start_ms", 99}}) +
                  line({{"event", "command.start"}, {"command", "wait"}, {"ts_ms", 5}}));
  const CurrentCommand own{"key", static_cast<std::uint32_t>(::getpid()), 99};
  auto r = read_session_trace(temp_path(), {}, own);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(
      texts(*r, TraceWarningKind::UnpairedCommand),
      (std::vector<std::string>{"Unpaired command.end for 'act' in segment " + pid + "-1",
                                "Unpaired command.start for 'wait' in segment " + pid + "-1"}));
  auto filtered = read_session_trace(temp_path(), {std::string("command.s"), 2});
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->total, 5u);
  EXPECT_EQ(filtered->matched, 3u);
  EXPECT_EQ(filtered->events.size(), 2u);
  EXPECT_TRUE(filtered->truncated);
}

TEST_F(TraceReadTest, LimitReturnsTheMostRecent) {
  std::string text;
  for (int i = 0; i < 25; ++i) text += line({{"event", "e"}, {"n", i}, {"ts_ms", i}});
  temp_.write("1-1.jsonl", text);
  auto r = read_session_trace(temp_path(), {std::nullopt, 10});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->events.size(), 10u);
  EXPECT_EQ(r->events.front()["n"], 15);
  EXPECT_TRUE(r->truncated);
}

TEST_F(TraceReadTest, SafetyLimitsFailTheWholeRead) {
  auto expect_limit = [&](const std::string& what) {
    auto r = read_session_trace(temp_path(), {std::nullopt, 1});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::InvalidArgs);
    EXPECT_EQ(r.error().message, "Trace exceeds the safety limit of " + what);
    EXPECT_EQ(r.error().delivery, DispatchDisposition::NotDelivered);
  };
  {
    std::string text;
    for (int i = 0; i <= 100'000; ++i) text += "{\"e\":1}\n";
    temp_.write("1-1.jsonl", text);
    expect_limit("100,000 events");
    fs::remove(temp_path() / "1-1.jsonl");
  }
  {
    const std::string chunk = "{\"pad\":\"" + std::string(1 << 20, 'x') + "\"}\n";
    std::string text;
    for (int i = 0; i < 33; ++i) text += chunk;
    temp_.write("2-1.jsonl", text);
    expect_limit("32 MiB of input");
    fs::remove(temp_path() / "2-1.jsonl");
  }
  for (int i = 0; i < 4'097; ++i) temp_.write(".f" + std::to_string(i), "");
  expect_limit("4,096 directory entries");

  EXPECT_EQ(read_session_trace(temp_path() / "missing").error().message,
            "Trace directory does not exist");
  EXPECT_FALSE(parse_segment_name("1-2.tmp.jsonl"));
  EXPECT_FALSE(parse_segment_name("4294967296-1.jsonl"));
  EXPECT_TRUE(parse_segment_name("4294967295-18446744073709551615.jsonl"));
}

}  // namespace
}  // namespace tendril
