#include "node_runtime/domains/transfer/transfer_handler.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "common/async/blocking.hpp"
#include "common/async/join.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/filesystem/transfer_source.hpp"
#include "node_runtime/invoke/method_params.hpp"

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

template <class F>
auto blocking(F f) {
  return pelto::async::run_blocking(std::move(f));
}

pelto::async::Task<NodeResult<std::string>> sync_partial(std::shared_ptr<TransferEngine> engine,
                                                         std::shared_ptr<PartialFile> file) {
  auto guard = co_await file->sync_lock.lock();
  auto sync = blocking([engine, file]() -> NodeResult<std::string> {
    if (const int err = pelto::files::sync_fd(file->fd.get(), engine->env()); err != 0) {
      return std::unexpected(NodeError::io(std::strerror(err)));
    }
    return std::string();
  });
  co_return co_await std::move(sync);
}

}  // namespace

std::vector<std::string> transfer_methods() {
  return {"pelto.transfer.prepareReceive",  "pelto.transfer.writeChunk",
          "pelto.transfer.status",          "pelto.transfer.commit",
          "pelto.transfer.abort",           "pelto.transfer.source.stat",
          "pelto.transfer.source.readChunk"};
}

TransferHandler::TransferHandler(std::string avatar_id, std::shared_ptr<TransferEngine> engine,
                                 std::shared_ptr<filesystem::FsPolicyState> fs_policy)
    : avatar_id_(std::move(avatar_id)),
      engine_(std::move(engine)),
      fs_policy_(std::move(fs_policy)) {}

pelto::async::Task<CommandResult> TransferHandler::handle(InvokeRequest request,
                                                          pelto::async::CancellationToken) {
  const std::string& command = request.command;
  if (command == "pelto.transfer.prepareReceive") {
    auto op = prepare(std::move(request.params));
    co_return co_await std::move(op);
  }
  if (command == "pelto.transfer.source.stat" || command == "pelto.transfer.source.readChunk") {
    auto op = source(command, std::move(request.params));
    co_return co_await std::move(op);
  }
  const bool owned = command == "pelto.transfer.writeChunk" || command == "pelto.transfer.status" ||
                     command == "pelto.transfer.commit" || command == "pelto.transfer.abort";
  if (!owned) co_return std::unexpected(NodeError::command_not_found(command));
  auto id = text_of(request.params, "transferId");
  if (!id) co_return std::unexpected(invalid("Missing transferId"));
  if (engine_->owner(*id) != avatar_id_) {
    co_return std::unexpected(
        NodeError::permission_denied("Transfer belongs to another avatar or is not authorized"));
  }
  if (command == "pelto.transfer.writeChunk") {
    auto op = write_chunk(std::move(*id), std::move(request.params));
    co_return co_await std::move(op);
  }
  if (command == "pelto.transfer.status") {
    auto op = status(std::move(*id));
    co_return co_await std::move(op);
  }
  if (command == "pelto.transfer.commit") {
    auto op = commit(std::move(*id));
    co_return co_await std::move(op);
  }
  auto op = abort(std::move(*id));
  co_return co_await std::move(op);
}

pelto::async::Task<CommandResult> TransferHandler::prepare(Json params) {
  auto id = text_of(params, "transferId");
  if (!id) co_return std::unexpected(invalid("Missing 'transferId'"));
  const std::string source_node = text_of(params, "sourceNodeId").value_or("unknown");
  auto file_name = text_of(params, "fileName");
  if (!file_name) co_return std::unexpected(invalid("Missing 'fileName'"));
  auto total_bytes = count_of(params, "totalBytes");
  if (!total_bytes) co_return std::unexpected(invalid("Missing 'totalBytes'"));
  auto total_chunks_wide = count_of(params, "totalChunks");
  if (!total_chunks_wide) co_return std::unexpected(invalid("Missing 'totalChunks'"));
  const auto total_chunks = static_cast<std::uint32_t>(*total_chunks_wide);
  std::uint32_t chunk_size = 65536;
  if (auto c = count_of(params, "chunkSize"); c && *c > 0) {
    chunk_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(*c, 4294967295ull));
  } else if (total_chunks != 0) {
    chunk_size = static_cast<std::uint32_t>(*total_bytes / total_chunks) +
                 (*total_bytes % total_chunks != 0 ? 1 : 0);
  }
  const auto sha256 = text_of(params, "sha256");
  std::optional<std::string> target;
  if (auto t = text_of(params, "targetPath"); t && !t->empty()) {
    // Folders published only for reading never become writable through a transfer.
    auto checked = filesystem::check_write_access(*t, *filesystem::fs_write_roots(*fs_policy_));
    if (!checked) co_return std::unexpected(checked.error());
    target = checked->string();
  }

  auto prepare_guard = co_await engine_->prepare_lock().lock();
  const auto owner = engine_->owner(*id);
  if (owner && *owner != avatar_id_) {
    co_return std::unexpected(NodeError::permission_denied("Transfer belongs to another avatar"));
  }
  const Json prepared{{"prepared", true}, {"transferId", *id}};
  if (auto session = engine_->find(*id)) {
    auto t = co_await session->lock();
    if (!owner) {
      co_return std::unexpected(
          NodeError::permission_denied("Transfer has no matching avatar owner"));
    }
    if (!accepts_commit(t->meta.state)) {
      co_return std::unexpected(invalid("Transfer is no longer receiving"));
    }
    const auto& m = t->meta;
    if (m.source_node_id == source_node && m.file_name == *file_name && m.target_path == target &&
        m.total_bytes == *total_bytes && m.total_chunks == total_chunks &&
        m.chunk_size == chunk_size && m.sha256 == sha256) {
      co_return prepared;
    }
    co_return std::unexpected(invalid("Transfer id cannot be rebound"));
  }
  if (owner) co_return std::unexpected(invalid("Transfer id has already finished"));
  if (*total_bytes == 0) co_return std::unexpected(invalid("totalBytes must be greater than zero"));
  if (total_chunks == 0)
    co_return std::unexpected(invalid("totalChunks must be greater than zero"));
  if (chunk_size == 0) co_return std::unexpected(invalid("chunkSize must be greater than zero"));
  const std::uint64_t capacity = std::uint64_t{chunk_size} * total_chunks;
  if (capacity < *total_bytes) {
    co_return std::unexpected(
        invalid(fmt::format("totalBytes ({}) cannot exceed chunkSize ({}) * totalChunks ({}) = {}",
                            *total_bytes, chunk_size, total_chunks, capacity)));
  }
  // Every chunk but the last is full, so the count follows from the sizes.
  const std::uint64_t needed = *total_bytes / chunk_size + (*total_bytes % chunk_size != 0 ? 1 : 0);
  if (needed != total_chunks) {
    co_return std::unexpected(
        invalid(fmt::format("totalChunks ({}) does not match totalBytes ({}) / chunkSize ({})",
                            total_chunks, *total_bytes, chunk_size)));
  }
  if (!single_component(*id)) co_return std::unexpected(invalid("Invalid transferId: " + *id));
  if (!single_component(*file_name)) {
    co_return std::unexpected(invalid("Invalid fileName: " + *file_name));
  }

  TransferMeta meta;
  meta.transfer_id = *id;
  meta.source_node_id = source_node;
  meta.file_name = *file_name;
  meta.target_path = target;
  meta.total_bytes = *total_bytes;
  meta.total_chunks = total_chunks;
  meta.chunk_size = chunk_size;
  meta.sha256 = sha256;
  meta.created_at = rfc3339_utc(std::chrono::system_clock::now());
  auto open = blocking(
      [root = engine_->staging_root(), meta]() -> NodeResult<std::shared_ptr<PartialFile>> {
        try {
          return open_transfer(root, meta);
        } catch (const std::exception& e) {
          return std::unexpected(
              NodeError::internal(std::string("transfer.open task panicked: ") + e.what()));
        }
      });
  auto file = co_await std::move(open);
  if (!file) co_return std::unexpected(file.error());
  ActiveTransfer active;
  active.meta = meta;
  active.file = std::move(*file);
  const auto now = engine_->now();
  active.last_persist_at = now;
  active.last_progress_at = now - 250ms;
  engine_->insert(*id, std::make_shared<TransferSession>(std::move(active)), avatar_id_);
  logger()->info("Transfer {} prepared: {} ({} bytes, {} chunks of {} B)", *id, *file_name,
                 *total_bytes, total_chunks, chunk_size);
  co_return prepared;
}

pelto::async::Task<CommandResult> TransferHandler::write_chunk(std::string id, Json params) {
  auto index = count_of(params, "chunkIndex");
  if (!index) co_return std::unexpected(invalid("Missing 'chunkIndex'"));
  auto member = params.find("chunkBase64");
  if (member == params.end() || !member->is_string()) {
    co_return std::unexpected(invalid("Missing 'chunkBase64'"));
  }
  // Megabytes of text: moved out of the parameters, not copied.
  auto decode = blocking([text = std::move(member->get_ref<std::string&>())] {
    return pelto::encoding::base64_decode(text);
  });
  auto data = co_await std::move(decode);
  if (!data) co_return std::unexpected(invalid("Invalid base64 data: " + data.error().message));
  auto write = transfer_write_chunk(
      engine_, TransferChunk{id, *index, std::move(*data), text_of(params, "chunkSha256")});
  auto received = co_await std::move(write);
  if (!received) co_return std::unexpected(received.error());
  co_return Json{{"receivedChunks", *received},
                 {"totalChunks", count_of(params, "totalChunks").value_or(0)},
                 {"transferId", id}};
}

pelto::async::Task<CommandResult> TransferHandler::status(std::string id) {
  TransferMeta meta;
  if (auto session = engine_->find(id)) {
    auto t = co_await session->lock();
    meta = snapshot_transfer_meta(*t);
  } else {
    auto read = blocking([path = engine_->staging_root() / id / "meta.json"] {
      return pelto::files::read_bounded(path, std::size_t{64} << 20);
    });
    auto text = co_await std::move(read);
    if (!text) {
      co_return std::unexpected(NodeError::internal(fmt::format(
          "Transfer '{}' not found or meta unreadable: {}", id, text.error().reason())));
    }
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

pelto::async::Task<CommandResult> TransferHandler::commit(std::string id) {
  auto session = engine_->find(id);
  if (!session) co_return std::unexpected(invalid(fmt::format("Transfer '{}' not found", id)));
  std::shared_ptr<PartialFile> file;
  std::shared_ptr<RunningDigest> digest;
  TransferMeta meta;
  TransferState earlier{};
  {
    auto t = co_await session->lock();
    if (!accepts_commit(t->meta.state)) {
      co_return std::unexpected(invalid(fmt::format("Cannot commit transfer '{}' in state {}", id,
                                                    transfer_state_name(t->meta.state))));
    }
    if (t->received.size() != t->meta.total_chunks) {
      co_return std::unexpected(invalid(fmt::format("Cannot commit: received {}/{} chunks",
                                                    t->received.size(), t->meta.total_chunks)));
    }
    earlier = t->meta.state;
    t->meta.state = TransferState::Committing;
    auto written = transfer_meta_serialize(engine_->staging_root(), snapshot_transfer_meta(*t));
    if (!written) {
      t->meta.state = earlier;
      co_return std::unexpected(written.error());
    }
    file = t->file;
    digest = t->digest;
    meta = snapshot_transfer_meta(*t);
  }
  // Any failure before the file is placed puts the transfer back as it was, so nothing is
  // lost: the commit can be retried, or the transfer aborted.
  auto restore = [&](NodeError error) -> pelto::async::Task<CommandResult> {
    auto t = co_await session->lock();
    t->meta.state = earlier;
    (void)transfer_meta_serialize(engine_->staging_root(), snapshot_transfer_meta(*t));
    co_return std::unexpected(std::move(error));
  };
  // The flush and the rest of the digest, side by side.
  std::vector<pelto::async::Task<NodeResult<std::string>>> work;
  work.push_back(sync_partial(engine_, file));
  if (meta.sha256) work.push_back(transfer_file_digest(session, digest, file));
  auto joined = pelto::async::join_all(std::move(work));
  auto results = co_await std::move(joined);
  for (auto& r : results) {
    if (!r) {
      auto back = restore(r.error());
      co_return co_await std::move(back);
    }
  }
  if (meta.sha256 && *results[1] != *meta.sha256) {
    {
      auto t = co_await session->lock();
      t->meta.state = TransferState::Failed;
      (void)transfer_meta_serialize(engine_->staging_root(), snapshot_transfer_meta(*t));
    }
    co_return std::unexpected(invalid(fmt::format(
        "File integrity check failed: expected SHA256 {}, got {}", *meta.sha256, *results[1])));
  }
  auto place =
      blocking([engine = engine_, file,
                output = transfer_output_path(engine_->staging_root(),
                                              meta)]() -> NodeResult<std::filesystem::path> {
        try {
          return finalize_output(*engine, *file, output);
        } catch (const std::exception& e) {
          return std::unexpected(
              NodeError::internal(std::string("transfer.finalize task panicked: ") + e.what()));
        }
      });
  auto placed = co_await std::move(place);
  if (!placed) {
    auto back = restore(placed.error());
    co_return co_await std::move(back);
  }
  {
    auto t = co_await session->lock();
    t->meta.state = TransferState::Completed;
    t->meta.completed_at = rfc3339_utc(std::chrono::system_clock::now());
    (void)transfer_meta_serialize(engine_->staging_root(), snapshot_transfer_meta(*t));
  }
  engine_->remove(id);
  engine_->publish({id, 1.0, meta.total_chunks, meta.total_chunks, TransferState::Completed});
  logger()->info("Transfer {} committed: {}", id, placed->string());
  co_return Json{{"bytesWritten", meta.total_bytes},
                 {"outputPath", placed->string()},
                 {"path", placed->string()},
                 {"sha256", meta.sha256 ? Json(*meta.sha256) : Json(nullptr)},
                 {"size", meta.total_bytes}};
}

pelto::async::Task<CommandResult> TransferHandler::abort(std::string id) {
  if (auto session = engine_->find(id)) {
    TransferMeta meta;
    std::filesystem::path partial;
    {
      auto t = co_await session->lock();
      const auto s = t->meta.state;
      if (s == TransferState::Committing || s == TransferState::Completed) {
        co_return std::unexpected(invalid(
            fmt::format("Cannot abort transfer '{}' in state {}: commit is in progress / done", id,
                        transfer_state_name(s))));
      }
      t->meta.state = TransferState::Aborted;
      meta = snapshot_transfer_meta(*t);
      partial = t->file->path;
    }
    (void)transfer_meta_serialize(engine_->staging_root(), meta);
    engine_->remove(id);
    auto clean = blocking([root = engine_->staging_root(), id, partial] {
      return cleanup_transfer_files(root, id, partial);
    });
    if (auto r = co_await std::move(clean); !r) co_return std::unexpected(r.error());
  }
  engine_->publish({id, 0.0, 0, 0, TransferState::Aborted});
  logger()->info("Transfer {} aborted", id);
  co_return Json{{"aborted", true}, {"transferId", id}};
}

pelto::async::Task<CommandResult> TransferHandler::source(const std::string& command, Json params) {
  auto path = text_of(params, "path");
  if (!path) co_return std::unexpected(invalid("Missing 'path'"));
  std::optional<std::uint32_t> chunk_size;
  if (auto c = count_of(params, "chunkSize")) chunk_size = static_cast<std::uint32_t>(*c);
  const auto roots = *filesystem::fs_read_roots(*fs_policy_);
  if (command == "pelto.transfer.source.stat") {
    bool compute = false;
    if (auto it = params.find("computeHash"); it != params.end() && it->is_boolean())
      compute = it->get<bool>();
    auto op = filesystem::transfer_source_stat({chunk_size, *path, roots, compute, false});
    co_return co_await std::move(op);
  }
  auto index = count_of(params, "chunkIndex");
  if (!index) co_return std::unexpected(invalid("Missing 'chunkIndex'"));
  auto op = filesystem::transfer_source_read(
      {chunk_size, *path, roots, static_cast<std::uint32_t>(*index)});
  co_return co_await std::move(op);
}

}  // namespace pelto::node_runtime::transfer
