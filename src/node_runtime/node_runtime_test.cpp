#include "node_runtime/node_runtime.hpp"

#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "node_runtime/config/system_facts.hpp"

namespace pelto::node_runtime {
namespace {

TEST(NodeRuntime, CreatedIdle) {
  pelto::log::Capture capture;
  auto runtime = NodeRuntime::create();
  EXPECT_TRUE(capture.contains("NodeRuntime created (idle, waiting for configure_node_runtime)"));
  auto primary = runtime->primary_avatar().try_lock();
  ASSERT_TRUE(primary);
  EXPECT_FALSE(**primary);
  auto key = runtime->principal_key().try_lock();
  ASSERT_TRUE(key);
  EXPECT_FALSE(**key);
  // A held cell refuses a second holder until released.
  EXPECT_FALSE(runtime->principal_key().try_lock());
  EXPECT_TRUE(runtime->lifecycle_lock().try_lock());
}

TEST(SystemFacts, GatewayVocabulary) {
  EXPECT_EQ(normalize_os_name("Darwin"), "macos");
  EXPECT_EQ(normalize_os_name("Linux"), "linux");
  const std::pair<const char*, const char*> arches[] = {
      {"arm64", "aarch64"}, {"x86_64", "x86_64"}, {"amd64", "x86_64"}};
  for (const auto& [given, name] : arches) EXPECT_EQ(normalize_arch_name(given), name) << given;
  EXPECT_FALSE(os_name().empty());
  EXPECT_FALSE(arch_name().empty());
}

}  // namespace
}  // namespace pelto::node_runtime
