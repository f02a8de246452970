#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelto::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when
// the object goes away. Failures are reported to GoogleTest, not thrown.
class TempDir {
 public:
  TempDir();
  // The same below `parent` instead.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relpath) const { return path_ / relpath; }

  // Writes `bytes` to path()/relpath, creating parent directories; returns the full path.
  std::filesystem::path write(std::string_view relpath, std::string_view bytes) const;
  // Whole file at path()/relpath; empty (and a test failure) when unreadable.
  std::string read(std::string_view relpath) const;
  bool exists(std::string_view relpath) const;

 private:
  void remove();
  std::filesystem::path path_;
};

// A fresh directory on another file system than the one `near` lies on (below /dev/shm, a
// memory file system of its own on Linux), or nothing with the reason in `why`.
std::optional<TempDir> temp_dir_on_other_file_system(const std::filesystem::path& near,
                                                     std::string& why);

// Fixture base: each test gets its own directory.
class TempDirTest : public ::testing::Test {
 protected:
  const std::filesystem::path& temp_path() const { return temp_.path(); }
  TempDir temp_;
};

}  // namespace pelto::test
