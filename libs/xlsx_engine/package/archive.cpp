#include "xlsx_engine/package/archive.hpp"

#include <utility>

#include "xlsx_engine/package/libzip.hpp"

namespace xlsx_engine {

namespace {

ZipError error_from_code(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  ZipError out{code, zip_error_strerror(&err)};
  zip_error_fini(&err);
  return out;
}

ZipError error_of(zip_error_t* err) {
  return ZipError{zip_error_code_zip(err), zip_error_strerror(err)};
}

}  // namespace

ZipEntry::ZipEntry(zip_file* file, std::string name, std::uint64_t declared_size, std::uint32_t crc)
    : file_(file), name_(std::move(name)), declared_size_(declared_size), crc_(crc) {}

ZipEntry::ZipEntry(ZipEntry&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      name_(std::move(other.name_)),
      declared_size_(other.declared_size_),
      crc_(other.crc_) {}

ZipEntry& ZipEntry::operator=(ZipEntry&& other) noexcept {
  if (this != &other) {
    if (file_) zip_fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
    name_ = std::move(other.name_);
    declared_size_ = other.declared_size_;
    crc_ = other.crc_;
  }
  return *this;
}

ZipEntry::~ZipEntry() {
  if (file_) zip_fclose(file_);
}

std::expected<std::size_t, ZipError> ZipEntry::read(char* buffer, std::size_t capacity) {
  zip_int64_t n = zip_fread(file_, buffer, capacity);
  if (n < 0) return std::unexpected(error_of(zip_file_get_error(file_)));
  return static_cast<std::size_t>(n);
}

std::expected<Archive, ZipError> Archive::open(const std::filesystem::path& path) {
  int code = 0;
  zip* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) return std::unexpected(error_from_code(code));
  return Archive(z);
}

Archive::Archive(Archive&& other) noexcept : zip_(std::exchange(other.zip_, nullptr)) {}

Archive& Archive::operator=(Archive&& other) noexcept {
  if (this != &other) {
    if (zip_) zip_discard(zip_);
    zip_ = std::exchange(other.zip_, nullptr);
  }
  return *this;
}

Archive::~Archive() {
  // Read-only: nothing to write back.
  if (zip_) zip_discard(zip_);
}

std::size_t Archive::entry_count() const {
  auto n = zip_get_num_entries(zip_, 0);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::optional<std::string> Archive::entry_name(std::size_t index) const {
  const char* name = zip_get_name(zip_, index, ZIP_FL_ENC_GUESS);
  if (!name) return std::nullopt;
  return std::string(name);
}

std::optional<std::size_t> Archive::locate(std::string_view name) const {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string z(name);
  auto index = zip_name_locate(zip_, z.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) return std::nullopt;
  return static_cast<std::size_t>(index);
}

std::expected<ZipEntry, ZipError> Archive::open_index(std::size_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, index, ZIP_FL_ENC_GUESS, &st) != 0) {
    return std::unexpected(error_of(zip_get_error(zip_)));
  }
  zip_file* file = zip_fopen_index(zip_, index, 0);
  if (!file) return std::unexpected(error_of(zip_get_error(zip_)));
  return ZipEntry(file, st.name ? st.name : "", (st.valid & ZIP_STAT_SIZE) ? st.size : 0,
                  (st.valid & ZIP_STAT_CRC) ? st.crc : 0);
}

std::expected<ZipEntry, ZipError> Archive::open_exact(std::string_view name) {
  auto index = locate(name);
  if (!index) return std::unexpected(error_from_code(ZIP_ER_NOENT));
  return open_index(*index);
}

EngineError zip_error_to_engine_error(const ZipError& error) {
  return EngineError::workbook(error.message);
}

}  // namespace xlsx_engine
