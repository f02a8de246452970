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

// An entry of write_deflated_package: raw deflate data with the CRC and size of what it inflates
// to.
struct DeflatedEntry {
  std::string name;
  std::string data;
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
};

// Raw deflate of `text` repeated `times` over, built from one compressed copy: a fully flushed
// block starts afresh, so copies of it chain into one stream (a 640 MiB part costs a few KiB).
inline DeflatedEntry deflated(std::string name, const std::string& text, std::uint32_t times = 1,
                              const std::string& head = "", const std::string& tail = "") {
  auto block = [](const std::string& in, int flush) {
    z_stream s{};
    deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, in.size()) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, flush);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
  };
  DeflatedEntry e{std::move(name), block(head, Z_FULL_FLUSH), 0, 0};
  const std::string body = block(text, Z_FULL_FLUSH);
  for (std::uint32_t i = 0; i < times; ++i) e.data += body;
  e.data += block(tail, Z_FINISH);
  auto crc = [](uLong c, const std::string& t) {
    return crc32(c, reinterpret_cast<const Bytef*>(t.data()), static_cast<uInt>(t.size()));
  };
  uLong c = crc(0, head);
  for (std::uint32_t i = 0; i < times; ++i) c = crc(c, text);
  e.crc = static_cast<std::uint32_t>(crc(c, tail));
  e.size =
      static_cast<std::uint32_t>(head.size() + std::uint64_t(text.size()) * times + tail.size());
  return e;
}

// A package of deflated entries whose headers give their true sizes.
inline std::filesystem::path write_deflated_package(const pelto::test::TempDir& dir,
                                                    const std::string& file,
                                                    const std::vector<DeflatedEntry>& entries) {
  auto put16 = [](std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto put32 = [&](std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
  };
  std::string zip, central;
  for (const auto& e : entries) {
    const auto offset = static_cast<std::uint32_t>(zip.size());
    auto common = [&](std::string& out) {
      put16(out, 20);
      put16(out, 0);
      put16(out, 8);
      put16(out, 0);
      put16(out, 0x21);
      put32(out, e.crc);
      put32(out, static_cast<std::uint32_t>(e.data.size()));
      put32(out, e.size);
      put16(out, static_cast<std::uint32_t>(e.name.size()));
      put16(out, 0);
    };
    put32(zip, 0x04034b50);
    common(zip);
    zip += e.name;
    zip += e.data;
    put32(central, 0x02014b50);
    put16(central, 20);
    common(central);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += e.name;
  }
  const auto central_at = static_cast<std::uint32_t>(zip.size());
  zip += central;
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, static_cast<std::uint32_t>(entries.size()));
  put16(zip, static_cast<std::uint32_t>(entries.size()));
  put32(zip, static_cast<std::uint32_t>(central.size()));
  put32(zip, central_at);
  put16(zip, 0);
  const auto path = dir / file;
  std::ofstream(path, std::ios::binary) << zip;
  return path;
}

}  // namespace xlsx_engine::testing_package
