#include "node_runtime/domains/transfer/transfer_engine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <system_error>

#include "common/async/blocking.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "node_runtime/policy/file_work.hpp"
#include "node_runtime/policy/fs_open.hpp"

namespace pelto::node_runtime::transfer {

namespace fs = std::filesystem;
namespace json = pelto::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("transfer::store"); }

json::Result<TransferState> read_transfer_state(const json::Value& v) {
  static const std::array<std::string_view, 6> kNames = [] {
    std::array<std::string_view, 6> names{};
    for (std::size_t i = 0; i < names.size(); ++i)
      names[i] = transfer_state_name(static_cast<TransferState>(i));
    return names;
  }();
  return json::read_name<TransferState>(v, kNames);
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

fs::path transfer_dir(const fs::path& root, const std::string& id) { return root / id; }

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

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + "+00:00";
}

fs::path transfer_partial_path(const fs::path& transfers_dir, const TransferMeta& meta) {
  const std::string name = partial_name(meta.transfer_id);
  if (!meta.target_path) return transfers_dir / meta.transfer_id / name;
  return fs::path(*meta.target_path).parent_path() / name;
}

namespace {

// The roots themselves, the user's temporary folder among them, are no file to write.
bool names_a_root(const fs::path& canonical, const policy::PathList& roots) {
  for (const auto& root : roots) {
    if (!root.empty() && policy::path_equals(canonical, root)) return true;
  }
  auto tmp = policy::canonicalize_lenient(policy::user_temp_dir());
  return tmp && policy::path_equals(canonical, *tmp);
}

}  // namespace

NodeResult<fs::path> check_transfer_target(std::string_view text, const policy::PathList& roots) {
  auto canonical = policy::check_write_access(text, roots);
  if (!canonical) return std::unexpected(canonical.error());
  struct stat st{};
  if (names_a_root(*canonical, roots) || !canonical->has_parent_path() ||
      (::stat(canonical->c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    return std::unexpected(NodeError::validation_failed("targetPath must name a file"));
  }
  return std::move(*canonical);
}

NodeResult<files::Dir> open_target_folder(const fs::path& target, const policy::PathList& roots,
                                          bool create) {
  auto again = check_transfer_target(target.string(), roots);
  if (!again) return std::unexpected(again.error());
  if (!policy::path_equals(*again, target)) {
    return std::unexpected(NodeError::validation_failed(
        "Transfer target changed since it was prepared: " + target.string()));
  }
  return policy::open_dir_beneath(target.parent_path(), roots, policy::Admit::Write, create);
}

std::pair<TransferMeta, std::uint64_t> snapshot_transfer_meta(ActiveTransfer& transfer) {
  TransferMeta meta = transfer.meta;
  std::tie(meta.state, meta.received_chunks) = transfer.staged->snapshot();
  std::lock_guard lock(transfer.mutex);
  meta.completed_at = transfer.completed_at;
  return {std::move(meta), ++transfer.snapshots};
}

nlohmann::ordered_json transfer_progress_json(const TransferProgress& p) {
  nlohmann::ordered_json j;
  j["transfer_id"] = p.transfer_id;
  j["state"] = transfer_state_name(p.state);
  j["received_chunks"] = p.received_chunks;
  j["total_chunks"] = p.total_chunks;
  j["progress"] = p.progress;
  return j;
}

TransferEngine::TransferEngine(fs::path staging_root, ProgressSink progress, Clock clock,
                               pelto::files::Env* env)
    : staging_root_(std::move(staging_root)),
      progress_(std::move(progress)),
      clock_(std::move(clock)),
      chunks_(std::make_shared<ChunkStore>(env)) {}

void TransferEngine::insert(const std::string& transfer_id,
                            std::shared_ptr<ActiveTransfer> transfer, std::string owner_avatar) {
  std::lock_guard lock(mutex_);
  registry_[transfer_id] = std::move(transfer);
  owners_[transfer_id] = std::move(owner_avatar);
}

std::shared_ptr<ActiveTransfer> TransferEngine::find(std::string_view transfer_id) const {
  std::lock_guard lock(mutex_);
  auto it = registry_.find(transfer_id);
  return it == registry_.end() ? nullptr : it->second;
}

void TransferEngine::remove(std::string_view transfer_id) {
  std::lock_guard lock(mutex_);
  auto it = registry_.find(transfer_id);
  if (it == registry_.end()) return;
  ended_.push_back(it->first);
  registry_.erase(it);
  if (ended_.size() > kRememberedEndedTransfers) {
    if (!registry_.contains(ended_.front())) {
      if (auto owner = owners_.find(ended_.front()); owner != owners_.end()) owners_.erase(owner);
    }
    ended_.pop_front();
  }
}

std::vector<std::shared_ptr<ActiveTransfer>> TransferEngine::transfers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<ActiveTransfer>> out;
  out.reserve(registry_.size());
  for (const auto& [id, transfer] : registry_) out.push_back(transfer);
  return out;
}

std::optional<std::string> TransferEngine::owner(std::string_view transfer_id) const {
  std::lock_guard lock(mutex_);
  auto it = owners_.find(transfer_id);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

bool TransferEngine::keeps_connections_open() const {
  for (const auto& transfer : transfers()) {
    const auto& staged = *transfer->staged;
    if (transfer_under_way(staged.state()) || staged.writes_in_flight() > 0) return true;
  }
  return false;
}

NodeResult<> transfer_meta_serialize(const fs::path& staging_root, const TransferMeta& meta) {
  auto written =
      pelto::files::write_atomic(transfer_dir(staging_root, meta.transfer_id) / "meta.json",
                                 transfer_meta_to_json(meta), 0600);
  if (!written) return std::unexpected(NodeError::io(written.error().reason()));
  return {};
}

pelto::async::Task<NodeResult<>> persist_transfer_meta(const TransferEngine& engine,
                                                       std::shared_ptr<ActiveTransfer> transfer) {
  auto [meta, number] = snapshot_transfer_meta(*transfer);
  auto guard = co_await transfer->persist_lock.lock();
  if (number <= transfer->persisted) co_return NodeResult<>();
  auto write = policy::run_blocking_or_busy([root = engine.staging_root(), meta = std::move(meta)] {
    return transfer_meta_serialize(root, meta);
  });
  auto written = co_await std::move(write);
  if (written) transfer->persisted = number;
  co_return written;
}

NodeResult<std::shared_ptr<StagedFile>> open_transfer(const TransferEngine& engine,
                                                      const TransferMeta& meta,
                                                      const std::optional<fs::path>& target,
                                                      const policy::PathList& roots,
                                                      ChunkStore::Slot slot) {
  const fs::path dir = transfer_dir(engine.staging_root(), meta.transfer_id);
  for (const auto& d : {engine.staging_root(), dir}) {
    if (auto made = pelto::files::ensure_dir(d, 0700); !made) {
      return std::unexpected(
          NodeError::io("Failed to create transfer directory: " + made.error().reason()));
    }
  }
  if (auto r = transfer_meta_serialize(engine.staging_root(), meta); !r) {
    return std::unexpected(r.error());
  }
  files::Dir folder;
  if (target) {
    const fs::path partial = target->parent_path() / partial_name(meta.transfer_id);
    if (auto checked = policy::check_write_access(partial.string(), roots); !checked) {
      return std::unexpected(checked.error());
    }
    auto opened = open_target_folder(*target, roots, true);
    if (!opened) {
      if (opened.error().kind() != NodeError::Kind::Io) return std::unexpected(opened.error());
      return std::unexpected(NodeError::io("Failed to create staging directory '" +
                                           target->parent_path().string() +
                                           "': " + opened.error().message()));
    }
    folder = std::move(*opened);
  } else {
    auto opened = files::Dir::open(dir);
    if (!opened) {
      return std::unexpected(
          NodeError::io("Failed to create transfer directory: " + opened.error().reason()));
    }
    folder = std::move(*opened);
  }
  const ChunkLayout layout{meta.total_bytes, meta.total_chunks, meta.chunk_size};
  auto staged = engine.chunks().stage(std::move(slot), meta.transfer_id, layout, std::move(folder));
  if (!staged) {
    const fs::path shown = transfer_partial_path(engine.staging_root(), meta);
    return std::unexpected(NodeError::io("Failed to create output file '" + shown.string() +
                                         "': " + std::strerror(staged.error().code)));
  }
  logger()->info("Transfer {} initialized at {} ({} bytes pre-allocated)", meta.transfer_id,
                 (*staged)->partial_path().string(), meta.total_bytes);
  return std::move(*staged);
}

NodeResult<> cleanup_transfer_files(const fs::path& staging_root, const std::string& transfer_id) {
  const fs::path dir = transfer_dir(staging_root, transfer_id);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return {};
  fs::remove_all(dir, ec);
  if (ec) {
    return std::unexpected(
        NodeError::io("Failed to clean up transfer '" + transfer_id + "': " + ec.message()));
  }
  return {};
}

}  // namespace pelto::node_runtime::transfer
