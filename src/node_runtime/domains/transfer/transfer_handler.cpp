#include "node_runtime/domains/transfer/transfer_handler.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "common/async/blocking.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "node_runtime/invoke/method_params.hpp"
#include "node_runtime/policy/file_work.hpp"
#include "node_runtime/policy/transfer_source.hpp"

namespace pelto::node_runtime::transfer {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("transfer"); }

NodeError invalid(std::string text) { return NodeError::validation_failed(std::move(text)); }

std::optional<std::string> text_of(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A non-negative JSON integer.
std::optional<std::uint64_t> count_of(const Json& params, std::string_view key) {
  return MethodParams(params).count(key);
}

bool single_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

bool accepts_commit(TransferState s) {
  return s == TransferState::Opened || s == TransferState::Transferring;
}

// Base64 of a chunk at the size limit, with room for padding: anything longer is refused
// before it is decoded.
constexpr std::size_t kMaxChunkText = (kMaxChunkBytes + 2) / 3 * 4;

// The transfer a command names, and its parameters.
struct Named {
  std::string id;
  Json params;
};

NodeResult<Named> read_named(const MethodParams& params) {
  auto id = text_of(params.all(), "transferId");
  if (!id) return std::unexpected(invalid("Missing transferId"));
  return Named{std::move(*id), params.all()};
}

// An operation on a prepared transfer, once this avatar is found to own it.
template <pelto::async::Task<CommandResult> (Transfers::*Op)(std::string id)>
pelto::async::Task<CommandResult> owned(std::shared_ptr<Transfers> transfers, Named named,
                                        Invocation) {
  if (auto r = transfers->check_owner(named.id); !r) co_return std::unexpected(r.error());
  auto op = ((*transfers).*Op)(std::move(named.id));
  co_return co_await std::move(op);
}

pelto::async::Task<CommandResult> write_chunk_op(std::shared_ptr<Transfers> transfers, Named named,
                                                 Invocation) {
  if (auto r = transfers->check_owner(named.id); !r) co_return std::unexpected(r.error());
  auto op = transfers->write_chunk(std::move(named.id), std::move(named.params));
  co_return co_await std::move(op);
}

}  // namespace

const CommandTable<Transfers>& transfer_table() {
  static const CommandTable<Transfers> rows = {
      {"pelto.transfer.prepareReceive", whole_params, whole_member<&Transfers::prepare>},
      {"pelto.transfer.writeChunk", read_named, write_chunk_op},
      {"pelto.transfer.status", read_named, owned<&Transfers::status>},
      {"pelto.transfer.commit", read_named, owned<&Transfers::commit>},
      {"pelto.transfer.abort", read_named, owned<&Transfers::abort>},
      {"pelto.transfer.source.stat", whole_params, whole_member<&Transfers::source_stat>},
      {"pelto.transfer.source.readChunk", whole_params, whole_member<&Transfers::source_read>},
  };
  return rows;
}

Transfers::Transfers(std::string avatar_id, std::shared_ptr<TransferEngine> engine,
                     std::shared_ptr<policy::FsPolicyState> fs_policy)
    : avatar_id_(std::move(avatar_id)),
      engine_(std::move(engine)),
      fs_policy_(std::move(fs_policy)) {}

NodeResult<> Transfers::check_owner(const std::string& id) const {
  if (engine_->owner(id) != avatar_id_) {
    return std::unexpected(
        NodeError::permission_denied("Transfer belongs to another avatar or is not authorized"));
  }
  return {};
}

TransferHandler::TransferHandler(std::string avatar_id, std::shared_ptr<TransferEngine> engine,
                                 std::shared_ptr<policy::FsPolicyState> fs_policy)
    : TableHandler(std::make_shared<Transfers>(std::move(avatar_id), std::move(engine),
                                               std::move(fs_policy)),
                   transfer_table()) {}

pelto::async::Task<CommandResult> Transfers::prepare(Json params) {
  auto id = text_of(params, "transferId");
  if (!id) co_return std::unexpected(invalid("Missing 'transferId'"));
  const std::string source_node = text_of(params, "sourceNodeId").value_or("unknown");
  auto file_name = text_of(params, "fileName");
  if (!file_name) co_return std::unexpected(invalid("Missing 'fileName'"));
  auto total_bytes = count_of(params, "totalBytes");
  if (!total_bytes) co_return std::unexpected(invalid("Missing 'totalBytes'"));
  auto total_chunks = count_of(params, "totalChunks");
  if (!total_chunks) co_return std::unexpected(invalid("Missing 'totalChunks'"));
  std::uint64_t chunk_size = 65536;
  if (auto c = count_of(params, "chunkSize"); c && *c > 0) {
    chunk_size = *c;
  } else if (*total_chunks != 0) {
    chunk_size = chunks_needed(*total_bytes, *total_chunks);  // the same rounded-up quotient
  }
  const auto sha256 = text_of(params, "sha256");
  const auto roots = policy::fs_write_roots(*fs_policy_);
  std::optional<std::filesystem::path> target;
  if (auto t = text_of(params, "targetPath"); t && !t->empty()) {
    // Folders published only for reading never become writable through a transfer.
    auto check = policy::run_blocking_or_busy(
        [text = *t, roots] { return check_transfer_target(text, *roots); });
    auto checked = co_await std::move(check);
    if (!checked) co_return std::unexpected(checked.error());
    target = std::move(*checked);
  }
  const std::optional<std::string> target_text =
      target ? std::optional<std::string>(target->string()) : std::nullopt;

  auto prepare_guard = co_await engine_->prepare_lock().lock();
  const auto owner = engine_->owner(*id);
  if (owner && *owner != avatar_id_) {
    co_return std::unexpected(NodeError::permission_denied("Transfer belongs to another avatar"));
  }
  const Json prepared{{"prepared", true}, {"transferId", *id}};
  if (auto transfer = engine_->find(*id)) {
    if (!owner) {
      co_return std::unexpected(
          NodeError::permission_denied("Transfer has no matching avatar owner"));
    }
    if (!accepts_commit(transfer->staged->state())) {
      co_return std::unexpected(invalid("Transfer is no longer receiving"));
    }
    const auto& m = transfer->meta;
    if (m.source_node_id == source_node && m.file_name == *file_name &&
        m.target_path == target_text && m.total_bytes == *total_bytes &&
        m.total_chunks == *total_chunks && m.chunk_size == chunk_size && m.sha256 == sha256) {
      co_return prepared;
    }
    co_return std::unexpected(invalid("Transfer id cannot be rebound"));
  }
  if (owner) co_return std::unexpected(invalid("Transfer id has already finished"));
  if (*total_bytes == 0) co_return std::unexpected(invalid("totalBytes must be greater than zero"));
  if (*total_chunks == 0)
    co_return std::unexpected(invalid("totalChunks must be greater than zero"));
  if (chunk_size == 0) co_return std::unexpected(invalid("chunkSize must be greater than zero"));
  if (*total_bytes > kMaxStagedBytes) {
    co_return std::unexpected(
        invalid(fmt::format("totalBytes ({}) exceeds the limit of {} bytes per transfer",
                            *total_bytes, kMaxStagedBytes)));
  }
  if (*total_chunks > kMaxTotalChunks) {
    co_return std::unexpected(invalid(fmt::format("totalChunks ({}) exceeds the limit of {} chunks",
                                                  *total_chunks, kMaxTotalChunks)));
  }
  if (chunk_size > kMaxChunkBytes) {
    co_return std::unexpected(invalid(fmt::format(
        "chunkSize ({}) exceeds the limit of {} bytes per chunk", chunk_size, kMaxChunkBytes)));
  }
  const std::uint64_t capacity = chunk_size * *total_chunks;
  if (capacity < *total_bytes) {
    co_return std::unexpected(
        invalid(fmt::format("totalBytes ({}) cannot exceed chunkSize ({}) * totalChunks ({}) = {}",
                            *total_bytes, chunk_size, *total_chunks, capacity)));
  }
  // Every chunk but the last is full, so the count follows from the sizes.
  if (chunks_needed(*total_bytes, chunk_size) != *total_chunks) {
    co_return std::unexpected(
        invalid(fmt::format("totalChunks ({}) does not match totalBytes ({}) / chunkSize ({})",
                            *total_chunks, *total_bytes, chunk_size)));
  }
  if (!single_component(*id)) co_return std::unexpected(invalid("Invalid transferId: " + *id));
  if (!single_component(*file_name)) {
    co_return std::unexpected(invalid("Invalid fileName: " + *file_name));
  }
  auto slot = engine_->chunks().reserve();
  if (!slot) {
    co_return std::unexpected(invalid(fmt::format(
        "Too many transfers at once (limit {}): commit or abort one first", kMaxStagedFiles)));
  }

  TransferMeta meta;
  meta.transfer_id = *id;
  meta.source_node_id = source_node;
  meta.file_name = *file_name;
  meta.target_path = target_text;
  meta.total_bytes = *total_bytes;
  meta.total_chunks = static_cast<std::uint32_t>(*total_chunks);
  meta.chunk_size = static_cast<std::uint32_t>(chunk_size);
  meta.sha256 = sha256;
  meta.created_at = rfc3339_utc(std::chrono::system_clock::now());
  auto open = policy::run_blocking_or_busy(
      [engine = engine_, meta, target, roots,
       slot = std::move(*slot)]() mutable -> NodeResult<std::shared_ptr<StagedFile>> {
        try {
          auto staged = open_transfer(*engine, meta, target, *roots, std::move(slot));
          // A refused prepare leaves nothing staged behind.
          if (!staged) (void)cleanup_transfer_files(engine->staging_root(), meta.transfer_id);
          return staged;
        } catch (const std::exception& e) {
          return std::unexpected(
              NodeError::internal(std::string("transfer.open task panicked: ") + e.what()));
        }
      });
  auto staged = co_await std::move(open);
  if (!staged) co_return std::unexpected(staged.error());
  auto active = std::make_shared<ActiveTransfer>();
  active->meta = meta;
  active->staged = std::move(*staged);
  active->target = std::move(target);
  const auto now = engine_->now();
  active->last_persist_at = now;
  active->last_progress_at = now - 250ms;
  engine_->insert(*id, std::move(active), avatar_id_);
  logger()->info("Transfer {} prepared: {} ({} bytes, {} chunks of {} B)", *id, *file_name,
                 *total_bytes, *total_chunks, chunk_size);
  co_return prepared;
}

pelto::async::Task<CommandResult> Transfers::write_chunk(std::string id, Json params) {
  auto index = count_of(params, "chunkIndex");
  if (!index) co_return std::unexpected(invalid("Missing 'chunkIndex'"));
  auto member = params.find("chunkBase64");
  if (member == params.end() || !member->is_string()) {
    co_return std::unexpected(invalid("Missing 'chunkBase64'"));
  }
  auto too_large = [i = *index] {
    return invalid(
        fmt::format("chunk {} exceeds the limit of {} bytes per chunk", i, kMaxChunkBytes));
  };
  if (member->get_ref<const std::string&>().size() > kMaxChunkText) {
    co_return std::unexpected(too_large());
  }
  // Megabytes of text: moved out of the parameters, not copied, and decoded and checked
  // against its digest in one call on the pool.
  auto decode = policy::run_blocking_or_busy(
      [text = std::move(member->get_ref<std::string&>()), expected = text_of(params, "chunkSha256"),
       index = *index, too_large]() -> NodeResult<std::string> {
        auto data = pelto::encoding::base64_decode(text);
        if (!data) return std::unexpected(invalid("Invalid base64 data: " + data.error().message));
        if (data->size() > kMaxChunkBytes) return std::unexpected(too_large());
        if (expected) {
          if (auto checked = check_chunk_sha256(index, *data, *expected); !checked) {
            return std::unexpected(checked.error());
          }
        }
        return std::move(*data);
      });
  auto data = co_await std::move(decode);
  if (!data) co_return std::unexpected(data.error());
  auto transfer = engine_->find(id);
  auto write = transfer_write_chunk(engine_, TransferChunk{id, *index, std::move(*data), {}});
  auto received = co_await std::move(write);
  if (!received) co_return std::unexpected(received.error());
  co_return Json{{"receivedChunks", *received},
                 {"totalChunks", transfer ? transfer->meta.total_chunks : 0},
                 {"transferId", id}};
}

pelto::async::Task<CommandResult> Transfers::status(std::string id) {
  TransferMeta meta;
  if (auto transfer = engine_->find(id)) {
    meta = snapshot_transfer_meta(*transfer).first;
  } else {
    auto read = policy::run_blocking_or_busy(
        [path = engine_->staging_root() / id / "meta.json", id]() -> NodeResult<std::string> {
          auto text = pelto::files::read_bounded(path, std::size_t{64} << 20);
          if (!text) {
            return std::unexpected(NodeError::internal(fmt::format(
                "Transfer '{}' not found or meta unreadable: {}", id, text.error().reason())));
          }
          return std::move(*text);
        });
    auto text = co_await std::move(read);
    if (!text) co_return std::unexpected(text.error());
    auto parsed = transfer_meta_from_json(*text);
    if (!parsed) {
      co_return std::unexpected(NodeError::internal(
          fmt::format("Invalid transfer meta for '{}': {}", id, parsed.error())));
    }
    meta = std::move(*parsed);
  }
  const double p = meta.total_chunks == 0 ? 0.0
                                          : static_cast<double>(meta.received_chunks.size()) /
                                                static_cast<double>(meta.total_chunks);
  co_return Json{{"completedAt", meta.completed_at ? Json(*meta.completed_at) : Json(nullptr)},
                 {"createdAt", meta.created_at},
                 {"fileName", meta.file_name},
                 {"progress", std::isfinite(p) ? Json(p) : Json(nullptr)},
                 {"receivedChunks", meta.received_chunks.size()},
                 {"state", transfer_state_name(meta.state)},
                 {"totalBytes", meta.total_bytes},
                 {"totalChunks", meta.total_chunks},
                 {"transferId", id}};
}

pelto::async::Task<CommandResult> Transfers::commit(std::string id) {
  auto transfer = engine_->find(id);
  if (!transfer) co_return std::unexpected(invalid(fmt::format("Transfer '{}' not found", id)));
  const auto& meta = transfer->meta;
  const auto& staged = transfer->staged;
  // From here on no chunk write starts; the hold puts the transfer back as it was when the
  // commit fails before the file is placed, so it can be committed again or aborted.
  auto begun = staged->begin_commit();
  if (!begun) {
    if (!accepts_commit(begun.error().state)) {
      co_return std::unexpected(invalid(fmt::format("Cannot commit transfer '{}' in state {}", id,
                                                    transfer_state_name(begun.error().state))));
    }
    co_return std::unexpected(invalid(fmt::format("Cannot commit: received {}/{} chunks",
                                                  begun.error().received, begun.error().total)));
  }
  auto& hold = *begun;
  {
    auto committing = persist_transfer_meta(*engine_, transfer);
    if (auto r = co_await std::move(committing); !r) co_return std::unexpected(r.error());
  }
  // Waits for the writes that began before the commit, so the digest is of the final bytes.
  auto settle = staged->settle(hold);
  auto digest = co_await std::move(settle);
  if (!digest) co_return std::unexpected(digest.error());
  if (meta.sha256 && *digest != *meta.sha256) {
    hold.fail();
    auto failed = persist_transfer_meta(*engine_, transfer);
    (void)co_await std::move(failed);
    co_return std::unexpected(invalid(fmt::format(
        "File integrity check failed: expected SHA256 {}, got {}", *meta.sha256, *digest)));
  }
  Placement placement;
  placement.next_free_name = true;
  if (transfer->target) {
    // Checked again: the folder the partial was staged in must still be the target's folder,
    // reached beneath its root without a link.
    const auto roots = policy::fs_write_roots(*fs_policy_);
    auto open = policy::run_blocking_or_busy(
        [target = *transfer->target, roots,
         staged_folder = staged->folder()]() -> NodeResult<files::Dir> {
          auto folder = open_target_folder(target, *roots, false);
          if (!folder) return folder;
          struct stat now{};
          struct stat then{};
          if (::fstat(folder->fd(), &now) != 0 || ::fstat(staged_folder.fd(), &then) != 0 ||
              now.st_dev != then.st_dev || now.st_ino != then.st_ino) {
            return std::unexpected(
                invalid("Transfer target changed since it was prepared: " + target.string()));
          }
          return folder;
        });
    auto folder = co_await std::move(open);
    if (!folder) co_return std::unexpected(folder.error());
    placement.folder = std::move(*folder);
    placement.name = transfer->target->filename().string();
    placement.check_name = [roots](const std::filesystem::path& chosen) -> NodeResult<> {
      auto checked = policy::check_write_access(chosen.string(), *roots);
      if (!checked) return std::unexpected(checked.error());
      return {};
    };
  } else {
    placement.folder = staged->folder();
    placement.name = meta.file_name;
  }
  auto place = staged->place(hold, std::move(placement), *digest);
  auto placed = co_await std::move(place);
  if (!placed) co_return std::unexpected(placed.error().error);
  hold.complete();
  {
    std::lock_guard lock(transfer->mutex);
    transfer->completed_at = rfc3339_utc(std::chrono::system_clock::now());
  }
  // Done with before anything else is awaited: a commit given up on from here on has still
  // placed its file and left the registry.
  engine_->remove(id);
  engine_->publish({id, 1.0, meta.total_chunks, meta.total_chunks, TransferState::Completed});
  logger()->info("Transfer {} committed: {}", id, placed->string());
  {
    auto completed = persist_transfer_meta(*engine_, transfer);
    (void)co_await std::move(completed);
  }
  co_return Json{{"bytesWritten", meta.total_bytes},
                 {"outputPath", placed->string()},
                 {"path", placed->string()},
                 {"sha256", meta.sha256 ? Json(*meta.sha256) : Json(nullptr)},
                 {"size", meta.total_bytes}};
}

pelto::async::Task<CommandResult> Transfers::abort(std::string id) {
  if (auto transfer = engine_->find(id)) {
    if (auto aborted = transfer->staged->abort(); !aborted) {
      co_return std::unexpected(invalid(
          fmt::format("Cannot abort transfer '{}' in state {}: commit is in progress / done", id,
                      transfer_state_name(aborted.error()))));
    }
    {
      auto record = persist_transfer_meta(*engine_, transfer);
      (void)co_await std::move(record);
    }
    // The partial file and the staging directory go in one call. Until the pool has room for
    // it the transfer stays registered, aborted and taking no chunks, so that the same abort
    // can finish the work.
    auto clean = pelto::async::run_blocking(
        [root = engine_->staging_root(), id, staged = transfer->staged]() -> NodeResult<> {
          (void)staged->unlink_partial();
          return cleanup_transfer_files(root, id);
        });
    NodeResult<> cleaned;
    try {
      cleaned = co_await std::move(clean);
    } catch (const pelto::async::BlockingQueueFull& e) {
      co_return std::unexpected(policy::blocking_pool_busy(e));
    }
    engine_->remove(id);
    if (!cleaned) co_return std::unexpected(cleaned.error());
  }
  engine_->publish({id, 0.0, 0, 0, TransferState::Aborted});
  logger()->info("Transfer {} aborted", id);
  co_return Json{{"aborted", true}, {"transferId", id}};
}

pelto::async::Task<CommandResult> Transfers::source_stat(Json params) {
  auto path = text_of(params, "path");
  if (!path) co_return std::unexpected(invalid("Missing 'path'"));
  std::optional<std::uint32_t> chunk_size;
  if (auto c = count_of(params, "chunkSize")) chunk_size = static_cast<std::uint32_t>(*c);
  bool compute = false;
  if (auto it = params.find("computeHash"); it != params.end() && it->is_boolean())
    compute = it->get<bool>();
  const auto roots = *policy::fs_read_roots(*fs_policy_);
  auto op = policy::transfer_source_stat({chunk_size, *path, roots, compute, false});
  co_return co_await std::move(op);
}

pelto::async::Task<CommandResult> Transfers::source_read(Json params) {
  auto path = text_of(params, "path");
  if (!path) co_return std::unexpected(invalid("Missing 'path'"));
  std::optional<std::uint32_t> chunk_size;
  if (auto c = count_of(params, "chunkSize")) chunk_size = static_cast<std::uint32_t>(*c);
  auto index = count_of(params, "chunkIndex");
  if (!index) co_return std::unexpected(invalid("Missing 'chunkIndex'"));
  const auto roots = *policy::fs_read_roots(*fs_policy_);
  auto op =
      policy::transfer_source_read({chunk_size, *path, roots, static_cast<std::uint32_t>(*index)});
  co_return co_await std::move(op);
}

}  // namespace pelto::node_runtime::transfer
