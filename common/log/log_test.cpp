#include "common/log/log.hpp"

#include <gtest/gtest.h>

namespace pelto::log {
namespace {

TEST(Log, CaptureSeesLinesOfEveryTargetWithTheirPrefix) {
  Capture cap;
  get("app::proxy")->warn("[proxy] upstream unreachable");
  get("node_runtime::audit")->info("[audit] wrote line");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "app::proxy");
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_TRUE(cap.contains("[audit] wrote line"));
  EXPECT_EQ(get("app::proxy").get(), get("app::proxy").get());
}

TEST(Log, RedactionNamesOnlyTheSize) {
  EXPECT_EQ(redacted("hello"), "[REDACTED: 5 bytes]");
  EXPECT_EQ(redacted("\xc3\xa9"), "[REDACTED: 2 bytes]");
  EXPECT_EQ(mask("secret-token", 3), "sec***");
  EXPECT_EQ(mask("ab", 3), "**");
}

}  // namespace
}  // namespace pelto::log
