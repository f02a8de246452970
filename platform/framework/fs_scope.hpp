#pragma once
// The pages' file-system scope: which files and folders the pages may read. The application
// allows a single file or a folder with everything below it; the page driver reads only
// inside what was allowed. A test can make the next grant of a path fail with a given text.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/framework/result.hpp"

namespace pelto::framework {

class FsScope {
 public:
  using Outcome = Result<>;

  struct Grant {
    std::filesystem::path path;  // as given, unchanged
    bool directory = false;      // a folder, allowed recursively
    bool operator==(const Grant&) const = default;
  };

  Outcome allow_file(const std::filesystem::path& path);
  Outcome allow_directory(const std::filesystem::path& path);
  // True when `path` is an allowed file, or lies in or below an allowed folder, compared
  // component by component; a path holding ".." is never allowed.
  bool is_allowed(const std::filesystem::path& path) const;
  std::vector<Grant> grants() const;

  // Every later grant of exactly this path fails with `text` (tests).
  void refuse(const std::filesystem::path& path, std::string text);

 private:
  Outcome add(const std::filesystem::path& path, bool directory);

  mutable std::mutex mu_;
  std::vector<Grant> grants_;
  std::map<std::filesystem::path, std::string> refusals_;
};

}  // namespace pelto::framework
