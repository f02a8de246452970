#include "node_runtime/domains/transfer/transfer_engine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "common/async/blocking.hpp"
#include "common/encoding/encoding.hpp"
#include "common/json/json.hpp"

namespace pelto::node_runtime::transfer {

namespace fs = std::filesystem;
namespace json = pelto::json;

// In the order of TransferState's members.
constexpr std::array<std::string_view, 6> kTransferStateNames = {
    "opened", "transferring", "committing", "completed", "failed", "aborted"};

std::string_view transfer_state_name(TransferState state) {
  return kTransferStateNames[static_cast<std::size_t>(state)];
}

bool transfer_under_way(TransferState state) {
  return state == TransferState::Opened || state == TransferState::Transferring ||
         state == TransferState::Committing;
}

namespace {

json::Result<TransferState> read_transfer_state(const json::Value& v) {
  return json::read_name<TransferState>(v, kTransferStateNames);
}

const std::vector<json::Field<TransferMeta>>& meta_fields() {
  using json::field;
  using M = TransferMeta;
  static const std::vector<json::Field<M>> fields = {
      field("transfer_id", &M::transfer_id),
      field("source_node_id", &M::source_node_id),
      field("file_name", &M::file_name),
      field("target_path", &M::target_path).defaulted(),
      field("total_bytes", &M::total_bytes),
      field("total_chunks", &M::total_chunks),
      field("chunk_size", &M::chunk_size),
      field("sha256", &M::sha256).defaulted(),
      field("state", &M::state, read_transfer_state),
      field("received_chunks", &M::received_chunks),
      field("created_at", &M::created_at),
      field("completed_at", &M::completed_at).defaulted(),
  };
  return fields;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::expected<TransferMeta, std::string> transfer_meta_from_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error().message);
  if (!value->is_object())
    return std::unexpected(json::invalid_type(*value, "struct TransferMeta").message);
  auto meta = json::read_record(*value, "struct TransferMeta", meta_fields());
  if (!meta) return std::unexpected(meta.error().message);
  return std::move(*meta);
}

std::string transfer_meta_to_json(const TransferMeta& meta) {
  nlohmann::ordered_json j;
  j["transfer_id"] = meta.transfer_id;
  j["source_node_id"] = meta.source_node_id;
  j["file_name"] = meta.file_name;
  j["target_path"] = optional_text(meta.target_path);
  j["total_bytes"] = meta.total_bytes;
  j["total_chunks"] = meta.total_chunks;
  j["chunk_size"] = meta.chunk_size;
  j["sha256"] = optional_text(meta.sha256);
  j["state"] = transfer_state_name(meta.state);
  j["received_chunks"] = meta.received_chunks;
  j["created_at"] = meta.created_at;
  j["completed_at"] = optional_text(meta.completed_at);
  return json::dump(j);
}

fs::path transfer_partial_path(const fs::path& transfers_dir, const TransferMeta& meta) {
  const fs::path dir = transfers_dir / meta.transfer_id;
  if (!meta.target_path) return dir / (meta.file_name + ".partial");
  const fs::path target(*meta.target_path);
  const fs::path parent = target.parent_path();
  const std::string name = ".pelto-" + meta.transfer_id + ".partial";
  return parent.empty() ? dir / name : parent / name;
}

TransferEngine::TransferEngine(fs::path staging_root, ProgressSink progress)
    : staging_root_(std::move(staging_root)), progress_(std::move(progress)) {}

void TransferEngine::insert(const std::string& transfer_id,
                            std::shared_ptr<TransferSession> session, std::string owner_avatar) {
  std::lock_guard lock(mutex_);
  registry_[transfer_id] = std::move(session);
  owners_[transfer_id] = std::move(owner_avatar);
}

std::shared_ptr<TransferSession> TransferEngine::find(std::string_view transfer_id) const {
  std::lock_guard lock(mutex_);
  auto it = registry_.find(transfer_id);
  return it == registry_.end() ? nullptr : it->second;
}

void TransferEngine::remove(std::string_view transfer_id) {
  std::lock_guard lock(mutex_);
  if (auto it = registry_.find(transfer_id); it != registry_.end()) registry_.erase(it);
  // The owner goes with the session, or the table would grow by one per transfer.
  if (auto it = owners_.find(transfer_id); it != owners_.end()) owners_.erase(it);
}

std::vector<std::shared_ptr<TransferSession>> TransferEngine::sessions() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<TransferSession>> out;
  out.reserve(registry_.size());
  for (const auto& [id, session] : registry_) out.push_back(session);
  return out;
}

std::optional<std::string> TransferEngine::owner(std::string_view transfer_id) const {
  std::lock_guard lock(mutex_);
  auto it = owners_.find(transfer_id);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

bool TransferEngine::keeps_connections_open() const {
  for (const auto& session : sessions()) {
    auto guard = session->try_lock();
    if (!guard || transfer_under_way((*guard)->meta.state)) return true;
  }
  return false;
}

namespace {

// Positioned writes of the whole buffer, continuing after partial writes.
NodeResult<> write_at(const fs::path& path, std::uint64_t offset, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(NodeError::io(std::error_code(errno, std::generic_category())));
  std::size_t done = 0;
  NodeResult<> result;
  while (done < data.size()) {
    const std::size_t want = std::min<std::size_t>(data.size() - done, INT_MAX);
    const ssize_t n = ::pwrite(fd, data.data() + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(NodeError::io(std::error_code(errno, std::generic_category())));
      break;
    }
    if (n == 0) {
      result = std::unexpected(NodeError::io("pwrite returned 0"));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return result;
}

bool accepts_chunks(TransferState s) {
  return s == TransferState::Opened || s == TransferState::Transferring;
}

}  // namespace

pelto::async::Task<NodeResult<std::vector<std::uint32_t>>> transfer_write_chunk(
    std::shared_ptr<TransferEngine> engine, std::string transfer_id, std::uint64_t chunk_index,
    std::string data, std::optional<std::string> chunk_sha256) {
  using Out = NodeResult<std::vector<std::uint32_t>>;
  if (chunk_sha256) {
    // A chunk is megabytes: its digest is blocking work. The data goes there and back.
    auto digest = pelto::async::run_blocking([data = std::move(data)]() mutable {
      auto hex = pelto::encoding::sha256_hex(data);
      return std::pair{std::move(hex), std::move(data)};
    });
    auto [actual, back] = co_await std::move(digest);
    data = std::move(back);
    if (actual != *chunk_sha256) {
      co_return Out(std::unexpect, NodeError::validation_failed(
                                       fmt::format("Chunk {} hash mismatch: expected {}, got {}",
                                                   chunk_index, *chunk_sha256, actual)));
    }
  }
  auto session = engine->find(transfer_id);
  if (!session) {
    co_return Out(std::unexpect, NodeError::validation_failed(
                                     fmt::format("Transfer '{}' not found", transfer_id)));
  }
  // The lock is held across the write, so a commit or an abort never lands between the
  // bytes reaching the file and the chunk being recorded.
  auto t = co_await session->lock();
  const auto& meta = t->meta;
  if (!accepts_chunks(meta.state)) {
    co_return Out(std::unexpect, NodeError::cancelled(fmt::format(
                                     "Transfer '{}' is in state {}; cannot accept chunks",
                                     transfer_id, transfer_state_name(meta.state))));
  }
  if (chunk_index >= meta.total_chunks) {
    co_return Out(std::unexpect,
                  NodeError::validation_failed(fmt::format("chunk index {} >= total_chunks {}",
                                                           chunk_index, meta.total_chunks)));
  }
  const std::uint64_t offset = std::uint64_t{meta.chunk_size} * chunk_index;
  const std::uint64_t len = data.size();
  if (chunk_index + 1 == meta.total_chunks || len == meta.chunk_size) {
    if (offset + len > meta.total_bytes) {
      co_return Out(std::unexpect,
                    NodeError::validation_failed(
                        fmt::format("chunk {} would write past EOF (offset={}, len={}, total={})",
                                    chunk_index, offset, len, meta.total_bytes)));
    }
  } else {
    co_return Out(std::unexpect, NodeError::validation_failed(
                                     fmt::format("non-final chunk {} has size {} (expected {})",
                                                 chunk_index, len, meta.chunk_size)));
  }
  auto write = pelto::async::run_blocking(
      [engine, partial = t->partial_path, offset, data = std::move(data)] {
        if (engine->before_chunk_write) engine->before_chunk_write();
        return write_at(partial, offset, data);
      });
  auto written = co_await std::move(write);
  if (!written) co_return Out(std::unexpect, written.error());
  t->received.insert(static_cast<std::uint32_t>(chunk_index));
  if (t->meta.state == TransferState::Opened) t->meta.state = TransferState::Transferring;
  co_return Out(std::vector<std::uint32_t>(t->received.begin(), t->received.end()));
}

}  // namespace pelto::node_runtime::transfer
