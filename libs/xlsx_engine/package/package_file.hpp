#pragma once
// A workbook file held open for a session's lifetime: the index threads and
// media reads go through this descriptor, so a file renamed over the path
// after open never mixes into what the session decodes.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

// What tells one file from another at a path.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class PackageFile {
 public:
  PackageFile(int fd, std::string canonical_path, FileIdentity identity)
      : fd_(fd), canonical_path_(std::move(canonical_path)), identity_(identity) {}
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();

  int fd() const { return fd_; }
  const std::string& canonical_path() const { return canonical_path_; }
  const FileIdentity& identity() const { return identity_; }

 private:
  int fd_ = -1;
  std::string canonical_path_;
  FileIdentity identity_;
};

using SharedPackageFile = std::shared_ptr<const PackageFile>;

// Opens `path` for reading; io_error with the system's text on failure.
EngineResult<SharedPackageFile> open_package_file(const std::string& path);

// The identity of what `path` names now (symbolic links followed); none when
// it cannot be examined.
std::optional<FileIdentity> identity_of_path(const std::string& path);

}  // namespace xlsx_engine
