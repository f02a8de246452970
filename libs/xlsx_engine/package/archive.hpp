#pragma once
// A package file opened for reading, over libzip. One caller at a time: an
// opened entry borrows the archive until it is read or dropped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "xlsx_engine/package/package_file.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

struct zip;
struct zip_file;

namespace xlsx_engine {

// A failure of the ZIP reader, with its own text.
struct ZipError {
  int code = 0;  // libzip's ZIP_ER_* code
  std::string message;
};

class ZipEntry {
 public:
  ZipEntry(zip_file* file, std::string name, std::uint64_t declared_size, std::uint32_t crc);
  ZipEntry(ZipEntry&& other) noexcept;
  ZipEntry& operator=(ZipEntry&& other) noexcept;
  ZipEntry(const ZipEntry&) = delete;
  ZipEntry& operator=(const ZipEntry&) = delete;
  ~ZipEntry();

  const std::string& name() const { return name_; }
  std::uint64_t declared_size() const { return declared_size_; }
  std::uint32_t declared_crc() const { return crc_; }

  // Decompressed bytes into `buffer`; 0 at the end of the data.
  std::expected<std::size_t, ZipError> read(char* buffer, std::size_t capacity);

 private:
  zip_file* file_ = nullptr;
  std::string name_;
  std::uint64_t declared_size_ = 0;
  std::uint32_t crc_ = 0;
};

class Archive {
 public:
  static std::expected<Archive, ZipError> open(const std::filesystem::path& path);
  // Reads through the kept descriptor with pread, so several archives (one
  // per thread) can share it.
  static std::expected<Archive, ZipError> open(const SharedPackageFile& file);
  // Reads a package held in memory; the bytes must outlive the archive.
  static std::expected<Archive, ZipError> open_memory(std::string_view bytes);

  Archive(Archive&& other) noexcept;
  Archive& operator=(Archive&& other) noexcept;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive();

  std::size_t entry_count() const;
  // The entry's name as UTF-8 (stored bytes that are not UTF-8 read as code
  // page 437); none when the reader cannot give it.
  std::optional<std::string> entry_name(std::size_t index) const;
  // Exact-name lookup.
  std::optional<std::size_t> locate(std::string_view name) const;
  std::expected<ZipEntry, ZipError> open_index(std::size_t index);
  std::expected<ZipEntry, ZipError> open_exact(std::string_view name);

  zip* handle() const { return zip_; }
  // How many entries were opened for reading so far.
  std::uint64_t entries_opened() const { return entries_opened_; }

 private:
  explicit Archive(zip* z) : zip_(z) {}
  zip* zip_ = nullptr;
  std::uint64_t entries_opened_ = 0;
};

EngineError zip_error_to_engine_error(const ZipError& error);

}  // namespace xlsx_engine
