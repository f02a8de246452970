#include "tests/support/fixture_builder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace pelto::test {
namespace fs = std::filesystem;

bool write_file(const fs::path& path, std::string_view bytes, fs::perms mode) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) {
    ADD_FAILURE() << "cannot create " << path.parent_path() << ": " << ec.message();
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    ADD_FAILURE() << "cannot write " << path;
    return false;
  }
  fs::permissions(path, mode, fs::perm_options::replace, ec);
  if (ec) {
    ADD_FAILURE() << "cannot set the mode of " << path << ": " << ec.message();
    return false;
  }
  return true;
}

bool make_tree(const fs::path& root,
               const std::vector<std::pair<std::string, std::string>>& entries) {
  bool ok = true;
  for (const auto& [rel, contents] : entries) {
    if (!rel.empty() && rel.back() == '/') {
      std::error_code ec;
      fs::create_directories(root / rel, ec);
      if (ec) {
        ADD_FAILURE() << "cannot create " << root / rel << ": " << ec.message();
        ok = false;
      }
    } else if (!write_file(root / rel, contents)) {
      ok = false;
    }
  }
  return ok;
}

fs::path fixture_path(std::string_view name) {
  return fs::path(PELTO_SOURCE_DIR) / "tests" / "fixtures" / name;
}

}  // namespace pelto::test
