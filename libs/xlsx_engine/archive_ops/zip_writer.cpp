#include "xlsx_engine/archive_ops/zip_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "xlsx_engine/package/libzip.hpp"

namespace xlsx_engine {

namespace {

constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kDate1980 = (1 << 5) | 1;  // 1980-01-01
constexpr std::uint16_t kUtf8Flag = 1 << 11;
constexpr std::size_t kFlushAt = 1 << 20;

void le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

EngineError zip_failure(zip_t* z) { return EngineError::workbook(zip_strerror(z)); }

void dos_time(time_t t, std::uint16_t& time, std::uint16_t& date) {
  struct tm tm{};
  if (!localtime_r(&t, &tm) || tm.tm_year < 80) {
    time = 0;
    date = kDate1980;
    return;
  }
  time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

}  // namespace

ZipWriter::~ZipWriter() {
  if (z_live_) deflateEnd(&z_);
}

EngineResult<void> ZipWriter::flush() {
  std::size_t done = 0;
  while (done < out_.size()) {
    const ssize_t n = ::write(fd_, out_.data() + done, out_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          io_error_to_engine_error(std::error_code(errno, std::system_category())));
    }
    done += static_cast<std::size_t>(n);
  }
  out_.clear();
  return {};
}

EngineResult<void> ZipWriter::overwrite(std::uint64_t at, std::string_view bytes) {
  const std::uint64_t buffered_from = offset_ - out_.size();
  if (at >= buffered_from) {
    out_.replace(static_cast<std::size_t>(at - buffered_from), bytes.size(), bytes);
    return {};
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          io_error_to_engine_error(std::error_code(errno, std::system_category())));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

EngineResult<void> ZipWriter::put(std::string_view bytes) {
  if (bytes.size() >= kFlushAt) return put_large(bytes);
  out_.append(bytes);
  offset_ += bytes.size();
  if (out_.size() >= kFlushAt) return flush();
  return {};
}

EngineResult<void> ZipWriter::put_large(std::string_view bytes) {
  if (auto r = flush(); !r) return r;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          io_error_to_engine_error(std::error_code(errno, std::system_category())));
    }
    done += static_cast<std::size_t>(n);
  }
  offset_ += bytes.size();
  return {};
}

void ZipWriter::local_header(const Central& c, bool descriptor) {
  std::string h;
  le32(h, 0x04034b50);
  le16(h, c.zip64 ? 45 : 20);
  le16(h, c.flags);
  le16(h, c.method);
  le16(h, c.time);
  le16(h, c.date);
  le32(h, descriptor ? 0 : c.crc);
  if (c.zip64) {
    le32(h, 0xFFFFFFFF);
    le32(h, 0xFFFFFFFF);
  } else {
    le32(h, static_cast<std::uint32_t>(c.compressed));
    le32(h, static_cast<std::uint32_t>(c.uncompressed));
  }
  le16(h, static_cast<std::uint16_t>(c.name.size()));
  le16(h, c.zip64 ? 20 : 0);
  h += c.name;
  if (c.zip64) {
    le16(h, 0x0001);
    le16(h, 16);
    le64(h, descriptor ? 0 : c.uncompressed);
    le64(h, descriptor ? 0 : c.compressed);
  }
  out_ += h;
  offset_ += h.size();
}

EngineResult<void> ZipWriter::copy_raw(Archive& source, std::size_t index,
                                       const std::string& name) {
  zip_t* z = source.handle();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, 0, &st) != 0) return std::unexpected(zip_failure(z));
  Central c;
  c.name = name;
  c.flags = ascii(name) ? 0 : kUtf8Flag;
  c.method = static_cast<std::uint16_t>((st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : 0);
  c.crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
  c.compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  c.uncompressed = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  dos_time((st.valid & ZIP_STAT_MTIME) ? st.mtime : 0, c.time, c.date);
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) == 0) {
    c.external = attributes;
  }
  c.offset = offset_;
  c.zip64 = c.compressed > kZip64Threshold || c.uncompressed > kZip64Threshold;
  local_header(c, false);
  zip_file_t* file = zip_fopen_index(z, index, ZIP_FL_COMPRESSED);
  if (!file) return std::unexpected(zip_failure(z));
  copy_buffer_.resize(kFlushAt);
  std::uint64_t copied = 0;
  while (true) {
    // The buffer is filled before it goes out, so a large entry is written in whole buffers.
    std::size_t filled = 0;
    zip_int64_t n = 0;
    while (filled < copy_buffer_.size() &&
           (n = zip_fread(file, copy_buffer_.data() + filled, copy_buffer_.size() - filled)) > 0)
      filled += static_cast<std::size_t>(n);
    if (n < 0) {
      EngineError e = EngineError::workbook(zip_file_strerror(file));
      zip_fclose(file);
      return std::unexpected(std::move(e));
    }
    if (filled == 0) break;
    copied += filled;
    if (auto r = put(std::string_view(copy_buffer_.data(), filled)); !r) {
      zip_fclose(file);
      return r;
    }
  }
  zip_fclose(file);
  if (copied != c.compressed) {
    return std::unexpected(
        EngineError::workbook("ZIP entry " + name + " is shorter than its size."));
  }
  entries_.push_back(std::move(c));
  return {};
}

EngineResult<void> ZipWriter::deflate_into(std::string_view bytes, int flush_mode) {
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z_.avail_in = static_cast<uInt>(bytes.size());
  char buffer[1 << 16];
  do {
    z_.next_out = reinterpret_cast<Bytef*>(buffer);
    z_.avail_out = sizeof buffer;
    const int rc = deflate(&z_, flush_mode);
    if (rc == Z_STREAM_ERROR) return std::unexpected(EngineError::io("deflate failed"));
    const std::size_t produced = sizeof buffer - z_.avail_out;
    if (auto r = put(std::string_view(buffer, produced)); !r) return r;
  } while (z_.avail_out == 0 || (flush_mode == Z_FINISH && z_.avail_in > 0));
  return {};
}

EngineResult<void> ZipWriter::add(const std::string& name, std::string_view bytes) {
  // Deflated into memory first, so the header carries the sizes.
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(EngineError::io("deflate failed"));
  }
  std::string compressed(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(compressed.data());
  z.avail_out = static_cast<uInt>(compressed.size());
  const int rc = deflate(&z, Z_FINISH);
  compressed.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::unexpected(EngineError::io("deflate failed"));
  Central c;
  c.name = name;
  c.flags = ascii(name) ? 0 : kUtf8Flag;
  c.method = kDeflate;
  c.date = kDate1980;
  c.crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  c.compressed = compressed.size();
  c.uncompressed = bytes.size();
  c.offset = offset_;
  c.external = 0100644u << 16;
  c.zip64 = c.uncompressed > kZip64Threshold || c.compressed > kZip64Threshold;
  local_header(c, false);
  if (auto r = put(compressed); !r) return r;
  entries_.push_back(std::move(c));
  return {};
}

EngineResult<void> ZipWriter::begin_stream(const std::string& name) {
  if (deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(EngineError::io("deflate failed"));
  }
  z_live_ = true;
  streaming_ = Central{};
  streaming_.name = name;
  streaming_.flags = ascii(name) ? 0 : kUtf8Flag;
  streaming_.method = kDeflate;
  streaming_.date = kDate1980;
  streaming_.offset = offset_;
  streaming_.external = 0100644u << 16;
  streaming_.zip64 = true;
  local_header(streaming_, false);
  stream_start_ = offset_;
  return {};
}

EngineResult<void> ZipWriter::stream(std::string_view bytes) {
  streaming_.crc = static_cast<std::uint32_t>(
      crc32_z(streaming_.crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  streaming_.uncompressed += bytes.size();
  return deflate_into(bytes, Z_NO_FLUSH);
}

EngineResult<void> ZipWriter::end_stream() {
  if (auto r = deflate_into({}, Z_FINISH); !r) return r;
  deflateEnd(&z_);
  z_live_ = false;
  streaming_.compressed = offset_ - stream_start_;
  // The sizes and CRC go back into the local header, which some readers
  // trust over a trailing descriptor.
  std::string crc;
  le32(crc, streaming_.crc);
  std::string sizes;
  le64(sizes, streaming_.uncompressed);
  le64(sizes, streaming_.compressed);
  // The fixed fields carry the sizes too when they fit, as readers that do
  // not look at the extension expect; the directory uses ZIP64 only when
  // the sizes need it.
  const bool big =
      streaming_.compressed > kZip64Threshold || streaming_.uncompressed > kZip64Threshold;
  if (!big) {
    le32(crc, static_cast<std::uint32_t>(streaming_.compressed));
    le32(crc, static_cast<std::uint32_t>(streaming_.uncompressed));
  }
  const std::uint64_t header = streaming_.offset;
  const std::uint64_t extra = header + 30 + streaming_.name.size() + 4;
  if (auto r = overwrite(header + 14, crc); !r) return r;
  if (auto r = overwrite(extra, sizes); !r) return r;
  streaming_.zip64 = big;
  entries_.push_back(std::move(streaming_));
  return {};
}

EngineResult<void> ZipWriter::finish() {
  const std::uint64_t directory_start = offset_;
  for (const auto& c : entries_) {
    const bool big_sizes = c.zip64;
    const bool big_offset = c.offset > kZip64Threshold;
    std::string extra;
    if (big_sizes || big_offset) {
      std::string fields;
      if (big_sizes) {
        le64(fields, c.uncompressed);
        le64(fields, c.compressed);
      }
      if (big_offset) le64(fields, c.offset);
      le16(extra, 0x0001);
      le16(extra, static_cast<std::uint16_t>(fields.size()));
      extra += fields;
    }
    std::string h;
    le32(h, 0x02014b50);
    le16(h, static_cast<std::uint16_t>((3 << 8) | 45));
    le16(h, (big_sizes || big_offset) ? 45 : 20);
    le16(h, c.flags);
    le16(h, c.method);
    le16(h, c.time);
    le16(h, c.date);
    le32(h, c.crc);
    le32(h, big_sizes ? 0xFFFFFFFF : static_cast<std::uint32_t>(c.compressed));
    le32(h, big_sizes ? 0xFFFFFFFF : static_cast<std::uint32_t>(c.uncompressed));
    le16(h, static_cast<std::uint16_t>(c.name.size()));
    le16(h, static_cast<std::uint16_t>(extra.size()));
    le16(h, 0);  // comment
    le16(h, 0);  // disk
    le16(h, 0);  // internal attributes
    le32(h, c.external);
    le32(h, big_offset ? 0xFFFFFFFF : static_cast<std::uint32_t>(c.offset));
    h += c.name;
    h += extra;
    if (auto r = put(h); !r) return r;
  }
  const std::uint64_t directory_size = offset_ - directory_start;
  const bool zip64 = entries_.size() >= 0xFFFF || directory_start > kZip64Threshold ||
                     directory_size > kZip64Threshold;
  std::string e;
  if (zip64) {
    const std::uint64_t record_at = offset_;
    le32(e, 0x06064b50);
    le64(e, 44);
    le16(e, 45);
    le16(e, 45);
    le32(e, 0);
    le32(e, 0);
    le64(e, entries_.size());
    le64(e, entries_.size());
    le64(e, directory_size);
    le64(e, directory_start);
    le32(e, 0x07064b50);
    le32(e, 0);
    le64(e, record_at);
    le32(e, 1);
  }
  le32(e, 0x06054b50);
  le16(e, 0);
  le16(e, 0);
  const auto count16 = static_cast<std::uint16_t>(std::min<std::size_t>(entries_.size(), 0xFFFF));
  le16(e, count16);
  le16(e, count16);
  le32(e,
       directory_size > kZip64Threshold ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_size));
  le32(e, directory_start > kZip64Threshold ? 0xFFFFFFFF
                                            : static_cast<std::uint32_t>(directory_start));
  le16(e, 0);
  if (auto r = put(e); !r) return r;
  return flush();
}

}  // namespace xlsx_engine
