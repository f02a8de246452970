#include "xlsx_engine/package/archive.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// A libzip source over a kept descriptor. Each archive has its own offset,
// so archives over one file never disturb each other.
struct PreadSource {
  SharedPackageFile file;
  zip_uint64_t offset = 0;
  zip_error_t error{};
};

zip_int64_t pread_source(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* ctx = static_cast<PreadSource*>(userdata);
  const zip_uint64_t size = ctx->file->identity().size;
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      ctx->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (ctx->offset >= size) return 0;
      const zip_uint64_t want = std::min<zip_uint64_t>(len, size - ctx->offset);
      ssize_t n;
      do {
        n = ::pread(ctx->file->fd(), data, want, static_cast<off_t>(ctx->offset));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        zip_error_set(&ctx->error, ZIP_ER_READ, errno);
        return -1;
      }
      ctx->offset += static_cast<zip_uint64_t>(n);
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = size;
      st->mtime = static_cast<time_t>(ctx->file->identity().mtime_sec);
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&ctx->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&ctx->error);
      delete ctx;
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t to =
          zip_source_seek_compute_offset(ctx->offset, size, data, len, &ctx->error);
      if (to < 0) return -1;
      ctx->offset = static_cast<zip_uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(ctx->offset);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&ctx->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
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

std::expected<Archive, ZipError> Archive::open(const SharedPackageFile& file) {
  auto* ctx = new PreadSource{file, 0, {}};
  zip_error_init(&ctx->error);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* source = zip_source_function_create(pread_source, ctx, &err);
  if (!source) {
    zip_error_fini(&ctx->error);
    delete ctx;
    ZipError out = error_of(&err);
    zip_error_fini(&err);
    return std::unexpected(std::move(out));
  }
  zip* z = zip_open_from_source(source, ZIP_RDONLY, &err);
  if (!z) {
    zip_source_free(source);  // frees ctx too
    ZipError out = error_of(&err);
    zip_error_fini(&err);
    return std::unexpected(std::move(out));
  }
  zip_error_fini(&err);
  return Archive(z);
}

std::expected<Archive, ZipError> Archive::open_memory(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!source) {
    ZipError out = error_of(&err);
    zip_error_fini(&err);
    return std::unexpected(std::move(out));
  }
  zip* z = zip_open_from_source(source, ZIP_RDONLY, &err);
  if (!z) {
    zip_source_free(source);
    ZipError out = error_of(&err);
    zip_error_fini(&err);
    return std::unexpected(std::move(out));
  }
  zip_error_fini(&err);
  return Archive(z);
}

Archive::Archive(Archive&& other) noexcept
    : zip_(std::exchange(other.zip_, nullptr)),
      entries_opened_(std::exchange(other.entries_opened_, 0)) {}

Archive& Archive::operator=(Archive&& other) noexcept {
  if (this != &other) {
    if (zip_) zip_discard(zip_);
    zip_ = std::exchange(other.zip_, nullptr);
    entries_opened_ = std::exchange(other.entries_opened_, 0);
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
  ++entries_opened_;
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
