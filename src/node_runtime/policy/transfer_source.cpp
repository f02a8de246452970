#include "node_runtime/policy/transfer_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>

#include "common/async/blocking.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "node_runtime/policy/file_work.hpp"
#include "node_runtime/policy/fs_open.hpp"
#include "node_runtime/policy/fs_text.hpp"

namespace pelto::node_runtime::policy {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kHashBuffer = 262144;
constexpr std::uint64_t kHashLimit = 2147483648ull;
constexpr std::uint32_t kDefaultChunk = 262144;
constexpr std::uint32_t kMinStatChunk = 16384;
constexpr std::uint32_t kMaxStatChunk = 1048576;
constexpr std::uint32_t kMaxReadChunk = 4194304;

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("transfer::source"); }

std::string error_text(int err) { return std::strerror(err); }

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

constexpr MimeEntry kMimeTypes[] = {
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"heic", "image/heic"},
    {"heif", "image/heic"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"aac", "audio/aac"},
    {"ogg", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"flac", "audio/flac"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"gzip", "application/gzip"},
    {"tar", "application/x-tar"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/vnd.rar"},
    {"dmg", "application/x-apple-diskimage"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"mjs", "application/javascript"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"wps", "application/wps-office.wps"},
    {"et", "application/wps-office.et"},
    {"dps", "application/wps-office.dps"},
};

// Opens the checked path beneath the root that admitted it, never through a link on any
// component, and only when it is a regular file.
NodeResult<files::UniqueFd> open_source(const fs::path& canonical, const PathList& roots,
                                        const std::string& shown) {
  auto located = locate(canonical, roots, Admit::Read);
  auto fd = located ? files::open_regular_beneath(located->parent, located->name)
                    : std::expected<files::UniqueFd, files::FileError>(std::unexpect);
  if (!located && located.error().kind() != NodeError::Kind::Io) {
    return std::unexpected(located.error());
  }
  if (!fd) {
    const std::string why = located ? file_error(fd.error()).message() : located.error().message();
    return std::unexpected(NodeError::io("Cannot open '" + shown + "': " + why));
  }
  return std::move(*fd);
}

CommandResult stat_work(const fs::path& canonical, const SourceStatRequest& request) {
  // The entry is looked at where it is, beneath its root, and read through that one descriptor.
  auto located = locate(canonical, request.read_roots, Admit::Read);
  if (!located) {
    if (located.error().kind() != NodeError::Kind::Io) return std::unexpected(located.error());
    return std::unexpected(
        NodeError::io("Cannot stat '" + request.path + "': " + located.error().message()));
  }
  auto entry = located->name.empty() ? std::expected<struct stat, files::FileError>(
                                           std::unexpect, files::FileError{EISDIR, {}})
                                     : located->parent.stat_entry(located->name);
  if (!entry && entry.error().code != EISDIR) {
    return std::unexpected(
        NodeError::io("Cannot stat '" + request.path + "': " + error_text(entry.error().code)));
  }
  if (!entry || !S_ISREG(entry->st_mode)) {
    return std::unexpected(
        NodeError::validation_failed("'" + request.path + "' is not a regular file"));
  }
  auto fd = files::open_regular_beneath(located->parent, located->name);
  if (!fd) {
    return std::unexpected(
        NodeError::io("Cannot stat '" + request.path + "': " + file_error(fd.error()).message()));
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(
        NodeError::io("Cannot stat '" + request.path + "': " + error_text(errno)));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0 && !request.allow_empty) {
    return std::unexpected(NodeError::validation_failed("file is empty: " + request.path));
  }
  std::string digest;
  if (request.compute_hash && size <= kHashLimit) {
    auto hashed = sha256_fd(fd->get());
    if (!hashed) {
      return std::unexpected(hashed.error());
    }
    digest = std::move(*hashed);
  } else if (request.compute_hash) {
    logger()->warn("source.stat: skipping SHA256 for large file ({} bytes > {} limit): {}", size,
                   kHashLimit, request.path);
  }
  std::uint32_t chunk = kDefaultChunk;
  if (request.chunk_size && *request.chunk_size != 0) {
    chunk = std::clamp(*request.chunk_size, kMinStatChunk, kMaxStatChunk);
  }
  const std::uint64_t chunks = size / chunk + (size % chunk != 0 ? 1 : 0);
  std::string name = canonical.filename().native();
  if (!encoding::is_valid_utf8(name)) name = request.path;
  logger()->info("source.stat ok path={} size={} chunks={} sha256={}", request.path, size, chunks,
                 digest.empty() ? std::string("(skipped)") : digest.substr(0, 12));
  Json reply = Json::object();
  reply["chunkSize"] = chunk;
  reply["fileName"] = name;
  auto mime = source_mime_type(name);
  reply["mimeType"] = mime ? Json(*mime) : Json(nullptr);
  reply["path"] = request.path;
  reply["sha256"] = digest;
  reply["totalBytes"] = size;
  reply["totalChunks"] = chunks;
  return reply;
}

CommandResult read_work(const fs::path& canonical, const SourceReadRequest& request,
                        std::uint32_t chunk, SourceFileCache& cache) {
  auto file = cache.acquire(canonical, request.read_roots, request.path);
  if (!file) return std::unexpected(file.error());
  struct stat st{};
  if (::fstat((*file)->get(), &st) != 0) return std::unexpected(NodeError::io(error_text(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t offset = static_cast<std::uint64_t>(chunk) * request.chunk_index;
  if (offset >= size) {
    return std::unexpected(NodeError::validation_failed(
        "chunk " + std::to_string(request.chunk_index) + " offset " + std::to_string(offset) +
        " is past EOF (file size = " + std::to_string(size) + ")"));
  }
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, chunk));
  std::string bytes(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const std::size_t want = std::min<std::size_t>(length - got, 2147483647u);
    const ssize_t n =
        ::pread((*file)->get(), bytes.data() + got, want, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(NodeError::io("Cannot read chunk " +
                                           std::to_string(request.chunk_index) + " at offset " +
                                           std::to_string(offset) + ": " + error_text(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  Json reply = Json::object();
  reply["bytesRead"] = got;
  reply["chunkBase64"] = encoding::base64_encode(bytes);
  reply["chunkIndex"] = request.chunk_index;
  reply["chunkSha256"] = encoding::sha256_hex(bytes);
  return reply;
}

}  // namespace

NodeResult<std::string> sha256_fd(int fd) {
  encoding::Sha256 hash;
  std::string buffer(kHashBuffer, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(NodeError::io(error_text(errno)));
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hash.finish_hex();
}

NodeResult<std::optional<std::string>> regular_file_sha256(const fs::path& canonical,
                                                           const PathList& roots) {
  auto located = locate(canonical, roots, Admit::Read);
  if (!located) return std::nullopt;
  auto entry = located->parent.stat_entry(located->name);
  if (!entry || !S_ISREG(entry->st_mode)) return std::nullopt;
  auto fd = files::open_regular_beneath(located->parent, located->name);
  if (!fd) return std::nullopt;
  auto digest = sha256_fd(fd->get());
  if (!digest) return std::unexpected(digest.error());
  return std::optional<std::string>(std::move(*digest));
}

NodeResult<std::string> sha256_file(const fs::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(NodeError::io(error_text(errno)));
  return sha256_fd(fd.get());
}

std::optional<std::string> source_mime_type(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(file_name.substr(dot + 1));
  if (!encoding::is_valid_utf8(ext)) return std::nullopt;
  ext = encoding::ascii_lower(ext);
  for (const auto& entry : kMimeTypes) {
    if (entry.extension == ext) return std::string(entry.type);
  }
  return std::nullopt;
}

NodeResult<std::shared_ptr<files::UniqueFd>> SourceFileCache::acquire(const fs::path& canonical,
                                                                      const PathList& roots,
                                                                      const std::string& shown) {
  {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.last_use >= kIdle; });
    if (auto it = entries_.find(canonical); it != entries_.end()) {
      it->second.last_use = now;
      return it->second.file;
    }
  }
  // Opened without the lock, which only ever guards the table.
  auto opened = open_source(canonical, roots, shown);
  if (!opened) return std::unexpected(opened.error());
  auto file = std::make_shared<files::UniqueFd>(std::move(*opened));
  std::lock_guard lock(mu_);
  const auto now = clock_();
  if (auto it = entries_.find(canonical); it != entries_.end()) {
    it->second.last_use = now;  // another read opened it meanwhile; ours is closed again
    return it->second.file;
  }
  if (entries_.size() >= kCapacity) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
    entries_.erase(oldest);
  }
  entries_.emplace(canonical, Entry{file, now});
  return file;
}

void SourceFileCache::forget(const fs::path& canonical) {
  std::lock_guard lock(mu_);
  entries_.erase(canonical);
}

std::size_t SourceFileCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

SourceFileCache& source_file_cache() {
  static SourceFileCache cache;
  return cache;
}

pelto::async::Task<CommandResult> transfer_source_stat(SourceStatRequest request,
                                                       SourceFileCache* cache) {
  SourceFileCache& files = cache ? *cache : source_file_cache();
  // The read check resolves the path on the disk, so it runs on the pool with the rest.
  auto task = run_blocking_or_busy([request = std::move(request), &files]() -> CommandResult {
    try {
      auto canonical = check_read_access(request.path, request.read_roots);
      if (!canonical) return std::unexpected(canonical.error());
      files.forget(*canonical);
      return stat_work(*canonical, request);
    } catch (const std::exception& e) {
      return std::unexpected(
          NodeError::internal(std::string("transfer.source.stat task panicked: ") + e.what()));
    }
  });
  co_return co_await std::move(task);
}

pelto::async::Task<CommandResult> transfer_source_read(SourceReadRequest request,
                                                       SourceFileCache* cache) {
  std::uint32_t chunk = kDefaultChunk;
  if (request.chunk_size)
    chunk = *request.chunk_size == 0 ? 1 : std::min(*request.chunk_size, kMaxReadChunk);
  SourceFileCache& files = cache ? *cache : source_file_cache();
  auto task =
      run_blocking_or_busy([request = std::move(request), chunk, &files]() -> CommandResult {
        try {
          auto canonical = check_read_access(request.path, request.read_roots);
          if (!canonical) return std::unexpected(canonical.error());
          return read_work(*canonical, request, chunk, files);
        } catch (const std::exception& e) {
          return std::unexpected(
              NodeError::internal(std::string("transfer.source.read task panicked: ") + e.what()));
        }
      });
  co_return co_await std::move(task);
}

}  // namespace pelto::node_runtime::policy
