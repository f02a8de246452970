#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/async/blocking.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"
#include "node_runtime/domains/filesystem/fs_params.hpp"
#include "node_runtime/domains/filesystem/transfer_source.hpp"
#include "node_runtime/domains/workspace/workspace_handler.hpp"
#include "node_runtime/invoke/method_params.hpp"

namespace pelto::node_runtime::workspace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::uint64_t kMaxUploadBytes = 2147483648ull;
constexpr std::uint64_t kMaxUploadChunk = 4194304;
constexpr std::size_t kMaxPendingUploads = 32;
constexpr std::size_t kMaxChunkText = 6291456;

NodeError invalid(std::string text) { return NodeError::validation_failed(std::move(text)); }
NodeError errno_io(int err) { return NodeError::io(std::error_code(err, std::generic_category())); }

bool is_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

NodeResult<Json> prepare(UploadTable& uploads, const MethodParams& p, const WorkspaceGrant& grant,
                         const ProjectRoot& root, const std::string& relative,
                         const fs::path& absolute, const fs::path& staging_dir) {
  if (filesystem::path_exists(absolute)) return std::unexpected(invalid("WORKSPACE_FILE_EXISTS"));
  std::size_t pending = 0;
  for (const auto& [id, up] : uploads) pending += up.committed ? 0 : 1;
  if (pending >= kMaxPendingUploads) return std::unexpected(invalid("Too many workspace uploads"));
  auto total_bytes = p.count("totalBytes");
  if (!total_bytes || *total_bytes > kMaxUploadBytes) {
    return std::unexpected(invalid("Invalid totalBytes (maximum 2 GiB)"));
  }
  auto chunk_size = p.count("chunkSize");
  if (!chunk_size || *chunk_size == 0 || *chunk_size > kMaxUploadChunk) {
    return std::unexpected(invalid("Invalid chunkSize (maximum 4 MiB)"));
  }
  const std::uint64_t needed = (*total_bytes + *chunk_size - 1) / *chunk_size;
  if (p.count("totalChunks") != needed) {
    return std::unexpected(invalid("totalChunks does not match totalBytes/chunkSize"));
  }
  auto sha = require_workspace_param(p.all(), "sha256");
  if (!sha) return std::unexpected(sha.error());
  const std::string digest = encoding::ascii_lower(*sha);
  if (!is_hex64(digest)) return std::unexpected(invalid("Invalid sha256"));
  const std::string id = encoding::uuid_v4();
  if (auto made = files::ensure_dir(staging_dir); !made) {
    return std::unexpected(NodeError::io(made.error().reason()));
  }
  const fs::path staging = staging_dir / (id + ".partial");
  files::UniqueFd fd(
      ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(errno_io(errno));
  if (::ftruncate(fd.get(), static_cast<off_t>(*total_bytes)) != 0)
    return std::unexpected(errno_io(errno));
  WorkspaceUpload up;
  up.context_id = grant.context_id;
  up.capability = grant.capability;
  up.root_id = root.root_id;
  up.relative_path = relative;
  up.staging_path = staging;
  up.sha256 = digest;
  up.total_bytes = *total_bytes;
  up.total_chunks = static_cast<std::uint32_t>(needed);
  up.chunk_size = static_cast<std::uint32_t>(*chunk_size);
  uploads.emplace(id, std::move(up));
  return Json{{"prepared", true}, {"transferId", id}};
}

NodeResult<Json> write_chunk(const std::string& id, WorkspaceUpload& up, const MethodParams& p) {
  auto index = p.count("chunkIndex");
  if (!index || *index >= up.total_chunks) return std::unexpected(invalid("Invalid chunkIndex"));
  auto text = require_workspace_param(p.all(), "chunkBase64");
  if (!text) return std::unexpected(text.error());
  if (text->size() > kMaxChunkText)
    return std::unexpected(invalid("Workspace chunk exceeds size limit"));
  auto bytes = encoding::base64_decode(*text);
  if (!bytes) return std::unexpected(invalid("Invalid chunkBase64"));
  const std::uint64_t offset = *index * up.chunk_size;
  if (bytes->size() != std::min<std::uint64_t>(up.chunk_size, up.total_bytes - offset)) {
    return std::unexpected(invalid("Workspace chunk length mismatch"));
  }
  if (auto expected = p.text("chunkSha256");
      expected && encoding::sha256_hex(*bytes) != encoding::ascii_lower(*expected)) {
    return std::unexpected(invalid("Workspace chunk checksum mismatch"));
  }
  files::UniqueFd fd(::open(up.staging_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno_io(errno));
  std::size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t n = ::pwrite(fd.get(), bytes->data() + done, bytes->size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errno_io(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  up.received_chunks.insert(static_cast<std::uint32_t>(*index));
  return Json{{"receivedChunks", Json(up.received_chunks)}, {"transferId", id}};
}

// Copies `from` into `to`, created exclusively; the copy is flushed before it counts.
int copy_exclusive(const fs::path& from, const fs::path& to) {
  files::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return errno;
  files::UniqueFd out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return errno;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    int err = n < 0 ? errno : 0;
    if (n > 0)
      err = files::write_fully(out.get(),
                               std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (n == 0) err = files::sync_fd(out.get());
    if (err != 0) {
      out.reset();
      ::unlink(to.c_str());
      return err;
    }
    if (n == 0) return 0;
  }
}

NodeResult<Json> commit(const std::string& id, WorkspaceUpload& up, const fs::path& absolute) {
  if (up.received_chunks.size() != up.total_chunks) {
    return std::unexpected(invalid("Workspace upload is incomplete"));
  }
  auto digest = filesystem::sha256_file(up.staging_path);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != up.sha256) return std::unexpected(invalid("Workspace upload checksum mismatch"));
  if (filesystem::path_exists(absolute)) return std::unexpected(invalid("WORKSPACE_FILE_EXISTS"));
  const fs::path parent = absolute.parent_path();
  if (parent.empty()) return std::unexpected(invalid("Invalid output path"));
  if (auto made = files::ensure_dir(parent); !made)
    return std::unexpected(NodeError::io(made.error().reason()));
  const fs::path temporary = parent / (".pelto-" + encoding::uuid_v4() + ".partial");
  if (::rename(up.staging_path.c_str(), temporary.c_str()) != 0)
    return std::unexpected(errno_io(errno));
  int failure = 0;
  if (::link(temporary.c_str(), absolute.c_str()) != 0) {
    failure = errno;
    if (failure != EEXIST) failure = copy_exclusive(temporary, absolute);
  }
  if (failure != 0) {
    // The staged bytes go back where they were, so a later commit or an abort still works.
    if (::rename(temporary.c_str(), up.staging_path.c_str()) != 0) ::unlink(temporary.c_str());
    if (failure == EEXIST) return std::unexpected(invalid("WORKSPACE_FILE_EXISTS"));
    return std::unexpected(errno_io(failure));
  }
  ::unlink(temporary.c_str());
  Json result{{"committed", true},
              {"path", up.relative_path},
              {"rootId", up.root_id},
              {"transferId", id},
              {"version", up.sha256}};
  up.committed = nlohmann::ordered_json(result);
  return result;
}

}  // namespace

pelto::async::Task<CommandResult> workspace_upload(std::shared_ptr<WorkspaceState> state,
                                                   Json params, WorkspaceGrant grant,
                                                   ProjectRoot root, std::string relative,
                                                   fs::path absolute) {
  auto action = require_workspace_param(params, "action");
  if (!action) co_return std::unexpected(action.error());
  auto uploads = co_await state->uploads().lock();
  const MethodParams p(params);
  if (*action == "targetPrepare") {
    auto work = pelto::async::run_blocking([&] {
      return prepare(*uploads, p, grant, root, relative, absolute,
                     upload_staging_dir(state->projects_dir()));
    });
    co_return co_await std::move(work);
  }
  auto id = require_workspace_param(params, "transferId");
  if (!id) co_return std::unexpected(id.error());
  auto it = uploads->find(*id);
  if (it == uploads->end()) co_return std::unexpected(invalid("Unknown workspace transferId"));
  WorkspaceUpload& up = it->second;
  if (up.context_id != grant.context_id || up.capability != grant.capability ||
      up.root_id != root.root_id || up.relative_path != relative) {
    co_return std::unexpected(
        NodeError::permission_denied("Workspace upload belongs to another context or path"));
  }
  if (up.committed) {
    if (*action == "targetCommit") co_return Json(*up.committed);
    co_return std::unexpected(invalid("Workspace upload is already committed"));
  }
  if (*action == "targetAbort") {
    const auto staging = up.staging_path;
    uploads->erase(it);
    if (::unlink(staging.c_str()) != 0) co_return std::unexpected(errno_io(errno));
    co_return Json{{"aborted", true}};
  }
  if (*action == "targetCommit") {
    auto editor = check_not_open_in_editor(state, absolute);
    if (auto r = co_await std::move(editor); !r) co_return std::unexpected(r.error());
    auto work = pelto::async::run_blocking([&] { return commit(*id, up, absolute); });
    co_return co_await std::move(work);
  }
  if (*action == "targetWriteChunk") {
    auto work = pelto::async::run_blocking([&] { return write_chunk(*id, up, p); });
    co_return co_await std::move(work);
  }
  co_return std::unexpected(invalid("Unsupported workspace transfer action"));
}

}  // namespace pelto::node_runtime::workspace
