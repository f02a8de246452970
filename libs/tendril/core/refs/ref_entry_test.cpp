#include "tendril/core/refs/ref_entry.hpp"

#include <gtest/gtest.h>

namespace tendril {
namespace {

TEST(SourceWindow, MatchRules) {
  RefEntry entry;
  entry.pid = 42;
  entry.source_window_id = "w-7";
  entry.process_instance = "macos-proc-v1:1:2";
  EXPECT_TRUE(source_window_matches({"w-7", 42, std::string_view("macos-proc-v1:1:2")}, entry));
  EXPECT_TRUE(source_window_matches({"w-7", 42, std::nullopt}, entry));
  EXPECT_FALSE(source_window_matches({"w-7", 43, std::nullopt}, entry));
  EXPECT_FALSE(source_window_matches({"w-7", 42, std::string_view("macos-proc-v1:9:9")}, entry));
  EXPECT_FALSE(source_window_matches({"w-8", 42, std::nullopt}, entry));

  RefEntry app_level;
  app_level.pid = 42;
  app_level.source_window_title = "";
  EXPECT_TRUE(source_window_matches({"", 42, std::nullopt}, app_level));
  EXPECT_FALSE(source_window_matches({"w-1", 42, std::nullopt}, app_level));
  RefEntry titled;
  titled.pid = 42;
  titled.source_window_title = "Doc";
  EXPECT_TRUE(source_window_matches({"w-1", 42, std::nullopt}, titled));
  EXPECT_FALSE(source_window_matches({"", 42, std::nullopt}, titled));
}

}  // namespace
}  // namespace tendril
