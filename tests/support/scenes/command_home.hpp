#pragma once
// What a library command run in a test needs around it: a library home of its own
// (TENDRIL_HOME, where sessions and snapshots go) and a private runtime folder in which the
// desktop interaction lease is taken, so that tests running side by side never contend.

#include <filesystem>

#include "tendril/core/session/interaction_lease.hpp"
#include "tests/support/scenes/scene_fixture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril::macos {

struct CommandHome {
  std::filesystem::path runtime() {
    const std::filesystem::path dir = home.path() / "run";
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    return dir;
  }
  pelto::test::TempDir home;
  pelto::test::ScopedEnv tendril_home{"TENDRIL_HOME", (home.path() / "state").string()};
};

// The adapter with its interaction lease in the test's own runtime folder.
class LeasedAdapter final : public MacosAdapter {
 public:
  LeasedAdapter(const Fixture& f, std::filesystem::path runtime)
      : MacosAdapter(f.desktop, dt::system_process_table()), runtime_(std::move(runtime)) {}
  AdapterResult<InteractionLease> inherited_interaction_lease(Deadline d) const override {
    return acquire_interaction_lease_in(runtime_, std::nullopt, d);
  }

 private:
  std::filesystem::path runtime_;
};

}  // namespace tendril::macos
