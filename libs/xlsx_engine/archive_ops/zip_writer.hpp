#pragma once
// A ZIP writer over an open file: entries copied with their compressed bytes
// as they are, new entries deflated at level 6 and dated 1980-01-01, ZIP64
// where sizes need it and always for entries streamed in, whose size is known
// only at their end (their local header is completed afterwards, so the
// file must be seekable).

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

inline constexpr std::uint64_t kZip64Threshold = 4'294'967'294;

class ZipWriter {
 public:
  explicit ZipWriter(int fd) : fd_(fd) {}
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();

  // Entry `index` of `source` under `name`, its compressed bytes and stored
  // method, CRC-32, sizes and time unchanged.
  EngineResult<void> copy_raw(Archive& source, std::size_t index, const std::string& name);
  // A new entry of these bytes.
  EngineResult<void> add(const std::string& name, std::string_view bytes);
  // A new entry whose bytes come in pieces; always ZIP64.
  EngineResult<void> begin_stream(const std::string& name);
  EngineResult<void> stream(std::string_view bytes);
  EngineResult<void> end_stream();
  // The central directory; the file is then complete.
  EngineResult<void> finish();

 private:
  struct Central {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t offset = 0;
    std::uint32_t external = 0;
    bool zip64 = false;
  };

  EngineResult<void> put(std::string_view bytes);
  // Bytes that fill a buffer's worth go out at once, after what is buffered.
  EngineResult<void> put_large(std::string_view bytes);
  EngineResult<void> flush();
  // Rewrites bytes already written at file offset `at`.
  EngineResult<void> overwrite(std::uint64_t at, std::string_view bytes);
  void local_header(const Central& c, bool descriptor);
  EngineResult<void> deflate_into(std::string_view bytes, int flush_mode);

  int fd_;
  std::string out_;
  std::vector<char> copy_buffer_;
  std::uint64_t offset_ = 0;
  std::vector<Central> entries_;
  z_stream z_{};
  bool z_live_ = false;
  Central streaming_;
  std::uint64_t stream_start_ = 0;
};

}  // namespace xlsx_engine
