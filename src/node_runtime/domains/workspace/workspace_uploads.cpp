#include "common/async/blocking.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"
#include "node_runtime/domains/workspace/workspace_handler.hpp"
#include "node_runtime/invoke/method_params.hpp"
#include "node_runtime/policy/chunk_store.hpp"
#include "node_runtime/policy/file_work.hpp"
#include "node_runtime/policy/fs_open.hpp"
#include "node_runtime/policy/fs_policy.hpp"

namespace pelto::node_runtime::workspace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using policy::StagedFile;

namespace {

// The store's bounds, which these messages name.
static_assert(policy::kMaxStagedBytes == 2147483648ull, "Invalid totalBytes (maximum 2 GiB)");
static_assert(policy::kMaxChunkBytes == 4194304, "Invalid chunkSize (maximum 4 MiB)");
// Base64 of a 4 MiB chunk with room to spare: longer text is refused before it is decoded.
constexpr std::size_t kMaxChunkText = 6291456;

NodeError invalid(std::string text) { return NodeError::validation_failed(std::move(text)); }

bool is_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Refused with "WORKSPACE_FILE_EXISTS" when something is at the target.
pelto::async::Task<NodeResult<>> target_free(fs::path path) {
  auto check = policy::run_blocking_or_busy([path]() -> NodeResult<> {
    if (policy::path_exists(path)) return std::unexpected(invalid("WORKSPACE_FILE_EXISTS"));
    return {};
  });
  co_return co_await std::move(check);
}

pelto::async::Task<CommandResult> prepare(std::shared_ptr<WorkspaceState> state,
                                          const MethodParams& p, const WorkspaceGrant& grant,
                                          const ProjectRoot& root, const std::string& relative,
                                          const fs::path& absolute) {
  {
    auto free = target_free(absolute);
    if (auto r = co_await std::move(free); !r) co_return std::unexpected(r.error());
  }
  auto slot = state->chunks().reserve();
  if (!slot) co_return std::unexpected(invalid("Too many workspace uploads"));
  auto total_bytes = p.count("totalBytes");
  if (!total_bytes || *total_bytes > policy::kMaxStagedBytes) {
    co_return std::unexpected(invalid("Invalid totalBytes (maximum 2 GiB)"));
  }
  auto chunk_size = p.count("chunkSize");
  if (!chunk_size || *chunk_size == 0 || *chunk_size > policy::kMaxChunkBytes) {
    co_return std::unexpected(invalid("Invalid chunkSize (maximum 4 MiB)"));
  }
  const std::uint64_t needed = policy::chunks_needed(*total_bytes, *chunk_size);
  if (p.count("totalChunks") != needed) {
    co_return std::unexpected(invalid("totalChunks does not match totalBytes/chunkSize"));
  }
  auto sha = require_workspace_param(p.all(), "sha256");
  if (!sha) co_return std::unexpected(sha.error());
  const std::string digest = encoding::ascii_lower(*sha);
  if (!is_hex64(digest)) co_return std::unexpected(invalid("Invalid sha256"));
  const std::string id = encoding::uuid_v4();
  const policy::ChunkLayout layout{*total_bytes, static_cast<std::uint32_t>(needed),
                                   static_cast<std::uint32_t>(*chunk_size)};
  auto stage = policy::run_blocking_or_busy(
      [state, id, layout,
       slot = std::move(*slot)]() mutable -> NodeResult<std::shared_ptr<StagedFile>> {
        const fs::path dir = upload_staging_dir(state->projects_dir());
        if (auto made = files::ensure_dir(dir, 0700); !made) {
          return std::unexpected(NodeError::io(made.error().reason()));
        }
        auto folder = files::Dir::open(dir);
        if (!folder) return std::unexpected(NodeError::io(folder.error().reason()));
        auto staged = state->chunks().stage(std::move(slot), id, layout, std::move(*folder));
        if (!staged) return std::unexpected(NodeError::io(staged.error().reason()));
        return std::move(*staged);
      });
  auto staged = co_await std::move(stage);
  if (!staged) co_return std::unexpected(staged.error());
  WorkspaceUpload up;
  up.context_id = grant.context_id;
  up.capability = grant.capability;
  up.root_id = root.root_id;
  up.relative_path = relative;
  up.sha256 = digest;
  up.staged = std::move(*staged);
  {
    auto uploads = co_await state->uploads().lock();
    uploads->emplace(id, std::move(up));
  }
  co_return Json{{"prepared", true}, {"transferId", id}};
}

pelto::async::Task<CommandResult> write_chunk(const std::string& id, const WorkspaceUpload& up,
                                              const MethodParams& p) {
  const auto& layout = up.staged->layout();
  auto index = p.count("chunkIndex");
  if (!index || *index >= layout.total_chunks)
    co_return std::unexpected(invalid("Invalid chunkIndex"));
  auto text = require_workspace_param(p.all(), "chunkBase64");
  if (!text) co_return std::unexpected(text.error());
  if (text->size() > kMaxChunkText)
    co_return std::unexpected(invalid("Workspace chunk exceeds size limit"));
  const std::uint64_t offset = *index * layout.chunk_size;
  const auto length = std::min<std::uint64_t>(layout.chunk_size, layout.total_bytes - offset);
  auto decode =
      policy::run_blocking_or_busy([text = std::move(*text), expected = p.text("chunkSha256"),
                                    length]() -> NodeResult<std::string> {
        auto bytes = encoding::base64_decode(text);
        if (!bytes) return std::unexpected(invalid("Invalid chunkBase64"));
        if (bytes->size() != length)
          return std::unexpected(invalid("Workspace chunk length mismatch"));
        if (expected && encoding::sha256_hex(*bytes) != encoding::ascii_lower(*expected)) {
          return std::unexpected(invalid("Workspace chunk checksum mismatch"));
        }
        return std::move(*bytes);
      });
  auto bytes = co_await std::move(decode);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto write = up.staged->write(*index, std::move(*bytes));
  auto recorded = co_await std::move(write);
  if (!recorded) co_return std::unexpected(recorded.error());
  co_return Json{{"receivedChunks", Json(recorded->received)}, {"transferId", id}};
}

pelto::async::Task<CommandResult> commit(std::shared_ptr<WorkspaceState> state,
                                         const std::string& id, const WorkspaceUpload& up,
                                         const ProjectRoot& root, const fs::path& absolute) {
  auto begun = up.staged->begin_commit();
  if (!begun) co_return std::unexpected(invalid("Workspace upload is incomplete"));
  auto& hold = *begun;
  // Waits for any chunk write still under way, so the digest is of the bytes placed.
  auto settle = up.staged->settle(hold);
  auto digest = co_await std::move(settle);
  if (!digest) co_return std::unexpected(digest.error());
  if (*digest != up.sha256)
    co_return std::unexpected(invalid("Workspace upload checksum mismatch"));
  {
    auto free = target_free(absolute);
    if (auto r = co_await std::move(free); !r) co_return std::unexpected(r.error());
  }
  const fs::path parent = absolute.parent_path();
  if (parent.empty() || !files::path_within(parent, root.path)) {
    co_return std::unexpected(invalid("Invalid output path"));
  }
  // The target's folder, made when missing, is reached beneath the root without a link.
  auto open = policy::run_blocking_or_busy([root = fs::path(root.path), parent] {
    return policy::open_dir_beneath(parent, {root}, policy::Admit::Read, true);
  });
  auto folder = co_await std::move(open);
  if (!folder) co_return std::unexpected(folder.error());
  policy::Placement placement;
  placement.folder = std::move(*folder);
  placement.name = absolute.filename().string();
  auto place = up.staged->place(hold, std::move(placement), *digest);
  auto placed = co_await std::move(place);
  if (!placed) {
    if (placed.error().name_taken) co_return std::unexpected(invalid("WORKSPACE_FILE_EXISTS"));
    co_return std::unexpected(placed.error().error);
  }
  hold.complete();
  Json result{{"committed", true},
              {"path", up.relative_path},
              {"rootId", up.root_id},
              {"transferId", id},
              {"version", up.sha256}};
  {
    auto uploads = co_await state->uploads().lock();
    record_committed_upload(*uploads, id, nlohmann::ordered_json(result));
  }
  co_return result;
}

}  // namespace

pelto::async::Task<CommandResult> workspace_upload(std::shared_ptr<WorkspaceState> state,
                                                   Json params, WorkspaceGrant grant,
                                                   ProjectRoot root, std::string relative,
                                                   fs::path absolute) {
  auto action = require_workspace_param(params, "action");
  if (!action) co_return std::unexpected(action.error());
  const MethodParams p(params);
  if (*action == "targetPrepare") {
    auto op = prepare(state, p, grant, root, relative, absolute);
    co_return co_await std::move(op);
  }
  auto id = require_workspace_param(params, "transferId");
  if (!id) co_return std::unexpected(id.error());
  // The table is held only to look the upload up (or take it out); its file work runs on the
  // staged file, which has its own lock.
  WorkspaceUpload up;
  {
    auto uploads = co_await state->uploads().lock();
    auto it = uploads->find(*id);
    if (it == uploads->end()) co_return std::unexpected(invalid("Unknown workspace transferId"));
    if (it->second.context_id != grant.context_id || it->second.capability != grant.capability ||
        it->second.root_id != root.root_id || it->second.relative_path != relative) {
      co_return std::unexpected(
          NodeError::permission_denied("Workspace upload belongs to another context or path"));
    }
    if (it->second.committed) {
      if (*action == "targetCommit") co_return Json(*it->second.committed);
      co_return std::unexpected(invalid("Workspace upload is already committed"));
    }
    up = it->second;
  }
  if (*action == "targetAbort") {
    (void)up.staged->abort();
    // It leaves the table once its staging file is gone (or could not be removed). While the
    // pool has no room for the removal it stays, aborted and taking no chunks, so that the
    // same abort can finish.
    auto remove =
        pelto::async::run_blocking([staged = up.staged] { return staged->unlink_partial(); });
    NodeResult<> removed;
    try {
      removed = co_await std::move(remove);
    } catch (const pelto::async::BlockingQueueFull& e) {
      co_return std::unexpected(policy::blocking_pool_busy(e));
    }
    {
      auto uploads = co_await state->uploads().lock();
      uploads->erase(*id);
    }
    if (!removed) co_return std::unexpected(removed.error());
    co_return Json{{"aborted", true}};
  }
  if (*action == "targetCommit") {
    auto editor = check_not_open_in_editor(state, absolute);
    if (auto r = co_await std::move(editor); !r) co_return std::unexpected(r.error());
    auto op = commit(state, *id, up, root, absolute);
    co_return co_await std::move(op);
  }
  if (*action == "targetWriteChunk") {
    auto op = write_chunk(*id, up, p);
    co_return co_await std::move(op);
  }
  co_return std::unexpected(invalid("Unsupported workspace transfer action"));
}

}  // namespace pelto::node_runtime::workspace
