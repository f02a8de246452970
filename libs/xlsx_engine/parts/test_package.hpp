#pragma once
// Test-only: small workbook packages written with libzip at test time.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/libzip.hpp"

namespace xlsx_engine::testing_package {

// Runs a shell command; its exit status and standard output.
inline std::pair<int, std::string> run_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {pclose(p), out};
}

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

// A package with one deflated entry whose headers claim `declared_size`
// bytes while the data inflates to all of `content`: a zip bomb in miniature.
inline std::filesystem::path write_lying_package(const pelto::test::TempDir& dir,
                                                 const std::string& file, const std::string& name,
                                                 const std::string& content,
                                                 std::uint32_t declared_size) {
  z_stream s{};
  deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string data(deflateBound(&s, content.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  s.avail_in = static_cast<uInt>(content.size());
  s.next_out = reinterpret_cast<Bytef*>(data.data());
  s.avail_out = static_cast<uInt>(data.size());
  deflate(&s, Z_FINISH);
  data.resize(s.total_out);
  deflateEnd(&s);
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  auto put16 = [](std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto put32 = [&](std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
  };
  auto common = [&](std::string& out) {
    put16(out, 20);  // version needed
    put16(out, 0);   // flags
    put16(out, 8);   // deflate
    put16(out, 0);
    put16(out, 0x21);  // time and date
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, declared_size);
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, 0);
  };
  std::string zip;
  put32(zip, 0x04034b50);
  common(zip);
  zip += name;
  zip += data;
  const auto central_at = static_cast<std::uint32_t>(zip.size());
  std::string central;
  put32(central, 0x02014b50);
  put16(central, 20);
  common(central);
  put16(central, 0);  // comment
  put16(central, 0);  // disk
  put16(central, 0);  // internal attributes
  put32(central, 0);  // external attributes
  put32(central, 0);  // local header offset
  central += name;
  zip += central;
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, 1);
  put16(zip, 1);
  put32(zip, static_cast<std::uint32_t>(central.size()));
  put32(zip, central_at);
  put16(zip, 0);
  const auto path = dir / file;
  std::ofstream(path, std::ios::binary) << zip;
  return path;
}

}  // namespace xlsx_engine::testing_package
