#pragma once
// Test-only: small workbook packages written with libzip at test time.

#include <gtest/gtest.h>
#include "xlsx_engine/package/libzip.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/package/archive.hpp"

namespace xlsx_engine::testing_package {

using Entries = std::vector<std::pair<std::string, std::string>>;

inline std::filesystem::path write_package(const pelto::test::TempDir& dir, const std::string& file,
                                           const Entries& entries) {
  const auto path = dir / file;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  if (!z) return path;
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  EXPECT_EQ(zip_close(z), 0);
  return path;
}

// Opens a fresh package of the entries; the archive must be checked by the caller.
inline std::expected<Archive, ZipError> open_package(const pelto::test::TempDir& dir,
                                                     const Entries& entries,
                                                     const std::string& file = "book.xlsx") {
  return Archive::open(write_package(dir, file, entries));
}

}  // namespace xlsx_engine::testing_package
