#include "node_runtime/platform/credential_store.hpp"

#include <gtest/gtest.h>

namespace pelto::node_runtime::platform {
namespace {

TEST(CredentialStore, ValueLivesOnlyInTheEntryThatStoredIt) {
  auto entry = CredentialEntry::open("pelto-ai-studio", "device-identity");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->get_password().error().kind, CredentialError::Kind::NoEntry);
  ASSERT_TRUE(entry->set_password("secret"));
  EXPECT_EQ(entry->get_password().value(), "secret");

  auto again = CredentialEntry::open("pelto-ai-studio", "device-identity");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_password().error().kind, CredentialError::Kind::NoEntry);

  EXPECT_EQ(CredentialEntry::open("", "a").error().kind, CredentialError::Kind::Invalid);
}

}  // namespace
}  // namespace pelto::node_runtime::platform
