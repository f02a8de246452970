#include "node_runtime/domains/filesystem/filesystem_domain.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node_runtime/domains/filesystem/filesystem_handler.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::filesystem {
namespace {

std::shared_ptr<FsPolicyState> policy_of(const DomainFactory& factory) {
  auto handler = std::dynamic_pointer_cast<FilesystemHandler>(factory.build(DomainLoan{}));
  return handler ? handler->policy() : nullptr;
}

TEST(FilesystemDomain, WithoutAPolicyItServesTheSavedOne) {
  pelto::test::TempDir dir;
  const std::string shared = (dir.path() / "shared").string();
  dir.write("fs_policy.json", nlohmann::json{{"allowed_dirs", {shared}}}.dump());
  auto factory = [&] {
    pelto::test::ScopedEnv data_dir("PELTO_DATA_DIR", dir.path().string());
    return filesystem_domain(nullptr);
  }();
  auto policy = policy_of(*factory);
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->policy_file(), dir.path() / "fs_policy.json");
  EXPECT_EQ(policy->configured_dirs(), (std::vector<std::string>{shared}));

  // A given policy is the one every configuration's handler shares.
  auto given = FsPolicyState::from_allowed_dirs({"/a"});
  auto with_given = filesystem_domain(given);
  EXPECT_EQ(policy_of(*with_given), given);
  EXPECT_EQ(policy_of(*with_given), given);
}

}  // namespace
}  // namespace pelto::node_runtime::filesystem
