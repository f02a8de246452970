// The test program's entry: it is also the permission helper and guide that the tests start,
// from this same executable, as the application is.
#include <gtest/gtest.h>

#include "tendril/macos/system/permissions/permission_roles.hpp"

int main(int argc, char** argv) {
  if (auto code = tendril::macos::run_permission_role()) return *code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
