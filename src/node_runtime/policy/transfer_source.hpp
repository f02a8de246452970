#pragma once
// Serving a local file chunk by chunk: its description (size, chunking, digest, MIME type),
// one chunk as Base64 with its digest, and the streaming file digest the transfer and
// workspace code share. Every path passes the read check before it is touched.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/async/task.hpp"
#include "common/files/files.hpp"
#include "node_runtime/node_error.hpp"
#include "node_runtime/policy/fs_policy.hpp"

namespace pelto::node_runtime::policy {

// Lower-case hexadecimal SHA-256 of the file's content, read in 256 KiB pieces; blocking.
NodeResult<std::string> sha256_file(const std::filesystem::path& path);
// The same of an open file, from where it stands.
NodeResult<std::string> sha256_fd(int fd);
// The digest of the regular file `canonical` (a checked path), read beneath the root among
// `roots` that holds it; nothing when it is missing, not a regular file or not reachable
// without a link.
NodeResult<std::optional<std::string>> regular_file_sha256(const std::filesystem::path& canonical,
                                                           const PathList& roots);

// The MIME type of a file name's extension (ASCII case-insensitive), or nothing.
std::optional<std::string> source_mime_type(std::string_view file_name);

// Files kept open between chunk reads: at most 32, each closed after 60 s without a read.
class SourceFileCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kCapacity = 32;
  static constexpr std::chrono::seconds kIdle{60};

  explicit SourceFileCache(Clock clock = std::chrono::steady_clock::now)
      : clock_(std::move(clock)) {}

  // Drops the idle entries, then hands out the open file of `canonical`, opening it when it
  // is not cached: beneath the one of `roots` that admitted it, never through a symbolic link
  // on any component, and only a regular file.
  NodeResult<std::shared_ptr<files::UniqueFd>> acquire(const std::filesystem::path& canonical,
                                                       const PathList& roots,
                                                       const std::string& shown_path);
  void forget(const std::filesystem::path& canonical);
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<files::UniqueFd> file;
    std::chrono::steady_clock::time_point last_use;
  };
  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::filesystem::path, Entry> entries_;
};

// The process's cache.
SourceFileCache& source_file_cache();

struct SourceStatRequest {
  std::optional<std::uint32_t> chunk_size;
  std::string path;
  PathList read_roots;
  bool compute_hash = false;
  bool allow_empty = false;
};

struct SourceReadRequest {
  std::optional<std::uint32_t> chunk_size;
  std::string path;
  PathList read_roots;
  std::uint32_t chunk_index = 0;
};

// {"chunkSize", "fileName", "mimeType", "path", "sha256", "totalBytes", "totalChunks"}
pelto::async::Task<CommandResult> transfer_source_stat(SourceStatRequest request,
                                                       SourceFileCache* cache = nullptr);
// {"bytesRead", "chunkBase64", "chunkIndex", "chunkSha256"}
pelto::async::Task<CommandResult> transfer_source_read(SourceReadRequest request,
                                                       SourceFileCache* cache = nullptr);

}  // namespace pelto::node_runtime::policy
