#pragma once
// fs.read and fs.write: bounded, ranged reads as UTF-8 or Base64, and writes
// that replace the target atomically through a temporary file beside it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/files/files.hpp"
#include "node_runtime/domains/filesystem/fs_params.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "node_runtime/policy/fs_policy.hpp"

namespace pelto::node_runtime::filesystem {

inline constexpr std::uint64_t kDefaultReadMaxBytes = 10'485'760;
// The hard ceiling of one read whatever maxBytes asks, so no request can exhaust memory.
inline constexpr std::uint64_t kReadHardCap = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kWriteLimit = 10'485'760;

struct ReadRequest {
  std::filesystem::path canonical;
  bool base64 = false;
  std::uint64_t max_bytes = kDefaultReadMaxBytes;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
};

struct WriteRequest {
  std::filesystem::path target;
  std::string content;
  std::optional<std::string> expected_version;
  bool overwrite = true;
  bool create_parents = true;
  bool append = false;
  bool return_checksum = false;
};

CommandResult read_file_blocking(const ReadRequest& request, const PathList& roots);
// The target is written beneath the root among `roots` (or the temporary folder) that admits it.
CommandResult write_file_blocking(const WriteRequest& request, const PathList& roots,
                                  pelto::files::Env& env = pelto::files::Env::real());

struct ReadParams {
  std::string path;
  bool base64 = false;
  std::uint64_t max_bytes = kDefaultReadMaxBytes;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
};
NodeResult<ReadParams> parse_read(const MethodParams& params);

// The content is read by the operation, after the path's check and the preflight.
struct WriteParams {
  std::string path;
  bool preflight_only = false;
  std::optional<std::string> content_base64;
  std::optional<std::string> content;
  std::string encoding = "utf8";
  bool append = false;
  bool overwrite = true;
  std::optional<std::string> expected_version;
  bool create_parents = true;
  bool return_checksum = false;
};
NodeResult<WriteParams> parse_write(const MethodParams& params);

extern FsOperation<ReadParams>& fs_read;
extern FsOperation<WriteParams>& fs_write;

}  // namespace pelto::node_runtime::filesystem
