#pragma once
// Test-only: a real temporary tree with HOME, TMPDIR and XDG_DATA_HOME pointed
// into it, one allowed folder ("home/Documents") and helpers to run operations.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "common/async/runtime.hpp"
#include "node_runtime/domains/filesystem/filesystem_domain.hpp"
#include "node_runtime/domains/filesystem/fs_params.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "node_runtime/policy/fs_policy.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::filesystem::testing {

namespace fs = std::filesystem;

inline pelto::async::Runtime& test_runtime() {
  static pelto::async::Runtime runtime(2);
  return runtime;
}

inline CommandResult run_task(pelto::async::Task<CommandResult> task) {
  return test_runtime().block_on(std::move(task));
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below `dir` with its kind and contents (or link target), to show
// that a refused operation left the tree byte for byte as it was.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const auto rel = fs::relative(it->path(), dir).native();
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).native();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = "file:" + read_file(it->path());
    }
  }
  return out;
}

class FsTreeTest : public ::testing::Test {
 protected:
  FsTreeTest()
      : base_(fs::canonical(temp_.path())),
        home_(base_ / "home"),
        root_(home_ / "Documents"),
        tmp_(base_ / "tmp"),
        outside_(base_ / "outside"),
        env_home_("HOME", home_.native()),
        env_tmp_("TMPDIR", tmp_.native()),
        env_xdg_("XDG_DATA_HOME", std::nullopt) {
    fs::create_directories(root_);
    fs::create_directories(tmp_);
    fs::create_directories(outside_);
  }

  PathList roots() const { return {root_}; }
  std::shared_ptr<FsPolicyState> policy() const {
    return FsPolicyState::from_allowed_dirs(roots());
  }

  pelto::test::TempDir temp_;
  fs::path base_, home_, root_, tmp_, outside_;
  pelto::test::ScopedEnv env_home_, env_tmp_, env_xdg_;
};

// The row's reader and operation, without the question its table asks first.
inline CommandResult run_operation(std::string_view command, std::shared_ptr<FsPolicyState> policy,
                                   nlohmann::json params) {
  const auto* row = fs_table().find(command);
  if (row == nullptr) return std::unexpected(NodeError::command_not_found(std::string(command)));
  const MethodParams reader(params);
  return run_task(row->start(std::move(policy), reader, Invocation{row->name(), std::nullopt, {}}));
}

inline std::string error_text(const CommandResult& r) {
  return r ? std::string("<ok>") : r.error().message();
}

}  // namespace pelto::node_runtime::filesystem::testing
