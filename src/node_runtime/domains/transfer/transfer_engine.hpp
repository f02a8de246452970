#pragma once
// The inbound transfer store: the meta.json record of each staged transfer, the active
// transfers that can still take chunks, and the chunk write.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/cell.hpp"
#include "node_runtime/domain_factory.hpp"
#include "node_runtime/node_error.hpp"
#include "node_runtime/node_runtime.hpp"

namespace pelto::node_runtime::transfer {

enum class TransferState : std::uint8_t {
  Opened,
  Transferring,
  Committing,
  Completed,
  Failed,
  Aborted
};

std::string_view transfer_state_name(TransferState state);
// Opened, transferring and committing: the transfer is under way.
bool transfer_under_way(TransferState state);

// The record stored as meta.json in a transfer's staging directory.
struct TransferMeta {
  std::string transfer_id;
  std::string source_node_id;
  std::string file_name;
  std::optional<std::string> target_path;
  std::uint64_t total_bytes = 0;
  std::uint32_t total_chunks = 0;
  std::uint32_t chunk_size = 0;
  std::optional<std::string> sha256;
  TransferState state = TransferState::Opened;
  std::vector<std::uint32_t> received_chunks;
  std::string created_at;
  std::optional<std::string> completed_at;
};

// The record of a meta.json text, or the reader's message.
std::expected<TransferMeta, std::string> transfer_meta_from_json(std::string_view text);
// Compact, keys in the record's order.
std::string transfer_meta_to_json(const TransferMeta& meta);

// The partial data file: <transfers>/<id>/<file name>.partial, or, with a target path,
// .pelto-<id>.partial beside the target (inside the transfer's directory when the
// target has no parent).
std::filesystem::path transfer_partial_path(const std::filesystem::path& transfers_dir,
                                            const TransferMeta& meta);

// One inbound transfer that can still take chunks, behind its own lock.
struct ActiveTransfer {
  TransferMeta meta;  // received_chunks unused here: `received` is the live set
  std::set<std::uint32_t> received;
  std::filesystem::path partial_path;
};
using TransferSession = pelto::async::AsyncCell<ActiveTransfer>;

// Kept across re-configurations; while a transfer is under way no connection closes.
class TransferEngine final : public RetainedState {
 public:
  using ProgressSink = std::function<void(const nlohmann::ordered_json& progress)>;

  TransferEngine(std::filesystem::path staging_root, ProgressSink progress = {});

  const std::filesystem::path& staging_root() const { return staging_root_; }
  const ProgressSink& progress_sink() const { return progress_; }

  // Registers an active transfer prepared by `owner_avatar`.
  void insert(const std::string& transfer_id, std::shared_ptr<TransferSession> session,
              std::string owner_avatar);
  std::shared_ptr<TransferSession> find(std::string_view transfer_id) const;
  void remove(std::string_view transfer_id);
  // Every active transfer, for a look at their states.
  std::vector<std::shared_ptr<TransferSession>> sessions() const;
  std::optional<std::string> owner(std::string_view transfer_id) const;

  // A transfer whose session lock is held right now counts as under way.
  bool keeps_connections_open() const override;

  // Runs on the blocking pool just before a chunk's bytes are written; set before the
  // first chunk. Tests hold a write in the middle with it.
  std::function<void()> before_chunk_write;

 private:
  std::filesystem::path staging_root_;
  ProgressSink progress_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TransferSession>, std::less<>> registry_;
  std::map<std::string, std::string, std::less<>> owners_;
};

// Checks one chunk (digest before the lookup, then state, index and size), writes it at
// index × chunk size in the partial file on the blocking pool and records it, holding the
// transfer's lock from the checks to the record; answers every received index, ascending.
pelto::async::Task<NodeResult<std::vector<std::uint32_t>>> transfer_write_chunk(
    std::shared_ptr<TransferEngine> engine, std::string transfer_id, std::uint64_t chunk_index,
    std::string data, std::optional<std::string> chunk_sha256);

}  // namespace pelto::node_runtime::transfer
