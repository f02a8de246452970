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
#include "common/encoding/encoding.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/filesystem/fs_policy.hpp"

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

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("transfer::store"); }

std::string error_text(int err) { return std::strerror(err); }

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
  const fs::path dir = transfers_dir / meta.transfer_id;
  if (!meta.target_path) return dir / (meta.file_name + ".partial");
  const fs::path target(*meta.target_path);
  const fs::path parent = target.parent_path();
  const std::string name = ".pelto-" + meta.transfer_id + ".partial";
  return parent.empty() ? dir / name : parent / name;
}

fs::path transfer_output_path(const fs::path& transfers_dir, const TransferMeta& meta) {
  if (meta.target_path) return fs::path(*meta.target_path);
  return transfers_dir / meta.transfer_id / meta.file_name;
}

TransferMeta snapshot_transfer_meta(const ActiveTransfer& transfer) {
  TransferMeta meta = transfer.meta;
  meta.received_chunks.assign(transfer.received.begin(), transfer.received.end());
  return meta;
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
      env_(env) {}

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

NodeResult<> transfer_meta_serialize(const fs::path& staging_root, const TransferMeta& meta) {
  auto written =
      pelto::files::write_atomic(transfer_dir(staging_root, meta.transfer_id) / "meta.json",
                                 transfer_meta_to_json(meta), 0600);
  if (!written) return std::unexpected(NodeError::io(written.error().reason()));
  return {};
}

NodeResult<std::shared_ptr<PartialFile>> open_transfer(const fs::path& staging_root,
                                                       const TransferMeta& meta) {
  const fs::path dir = transfer_dir(staging_root, meta.transfer_id);
  if (auto made = pelto::files::ensure_dir(dir); !made) {
    return std::unexpected(
        NodeError::io("Failed to create transfer directory: " + made.error().reason()));
  }
  if (auto r = transfer_meta_serialize(staging_root, meta); !r) return std::unexpected(r.error());
  const fs::path partial = transfer_partial_path(staging_root, meta);
  if (!partial.parent_path().empty()) {
    if (auto made = pelto::files::ensure_dir(partial.parent_path()); !made) {
      return std::unexpected(NodeError::io("Failed to create staging directory '" +
                                           partial.parent_path().string() +
                                           "': " + made.error().reason()));
    }
  }
  // A leftover of an earlier attempt (or anything planted there) is unlinked, never followed.
  if (::unlink(partial.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(NodeError::io("Failed to create output file '" + partial.string() +
                                         "': " + error_text(errno)));
  }
  auto file = std::make_shared<PartialFile>();
  file->path = partial;
  file->total_bytes = meta.total_bytes;
  file->fd = pelto::files::UniqueFd(
      ::open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file->fd.valid()) {
    return std::unexpected(NodeError::io("Failed to create output file '" + partial.string() +
                                         "': " + error_text(errno)));
  }
  int rc;
  do {
    rc = ::ftruncate(file->fd.get(), static_cast<off_t>(meta.total_bytes));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    file->fd.reset();
    ::unlink(partial.c_str());
    return std::unexpected(NodeError::io(error_text(err)));
  }
  logger()->info("Transfer {} initialized at {} ({} bytes pre-allocated)", meta.transfer_id,
                 partial.string(), meta.total_bytes);
  return file;
}

fs::path resolve_unique_output_path(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return path;
  const fs::path parent = path.parent_path();
  const std::string stem = path.stem().string();
  const std::string ext = path.has_extension() ? path.extension().string().substr(1) : "";
  for (std::uint64_t n = 1;; ++n) {
    const std::string name = path.has_extension() ? fmt::format("{} ({}).{}", stem, n, ext)
                                                  : fmt::format("{} ({})", stem, n);
    const fs::path candidate = parent.empty() ? fs::path(name) : parent / name;
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
}

namespace {

// Copies the partial file into an exclusive temporary beside `chosen`, then links it there.
NodeResult<bool> place_by_copy(const TransferEngine& engine, const PartialFile& partial,
                               const fs::path& chosen) {
  auto temp = pelto::files::TempFile::create(
      chosen, 0666 & ~pelto::node_runtime::filesystem::current_umask(), engine.env());
  if (!temp) return std::unexpected(NodeError::io(temp.error().reason()));
  std::string buffer(1 << 20, '\0');
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(partial.fd.get(), buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(NodeError::io(error_text(errno)));
    }
    if (n == 0) break;
    if (auto w = temp->write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) {
      return std::unexpected(NodeError::io(w.error().reason()));
    }
    offset += n;
  }
  if (auto s = temp->sync(); !s) return std::unexpected(NodeError::io(s.error().reason()));
  if (auto l = temp->link_as_target(); !l) {
    if (l.error().code == EEXIST) return false;
    return std::unexpected(NodeError::io(l.error().reason()));
  }
  if (engine.env().unlink(partial.path) != 0)
    return std::unexpected(NodeError::io(error_text(errno)));
  return true;
}

}  // namespace

NodeResult<fs::path> finalize_output(const TransferEngine& engine, const PartialFile& partial,
                                     const fs::path& output) {
  if (!output.parent_path().empty()) {
    std::error_code ec;
    engine.env().create_directories(output.parent_path(), ec);
    if (ec) return std::unexpected(NodeError::io(ec));
  }
  // Whoever opens the file later sees the mode a new file gets, not the staging one's 0600.
  if (engine.env().fchmod(partial.fd.get(),
                          0666 & ~pelto::node_runtime::filesystem::current_umask()) != 0) {
    return std::unexpected(NodeError::io(error_text(errno)));
  }
  for (;;) {
    const fs::path chosen = resolve_unique_output_path(output);
    if (engine.before_placing) engine.before_placing(chosen);
    if (engine.env().link(partial.path, chosen) == 0) {
      if (engine.env().unlink(partial.path) != 0) {
        const int err = errno;
        ::unlink(chosen.c_str());
        return std::unexpected(NodeError::io(error_text(err)));
      }
      return chosen;
    }
    const int err = errno;
    if (err == EEXIST) continue;  // taken since the name was chosen: on to the next one
    if (err == EXDEV || err == EPERM || err == EOPNOTSUPP) {
      auto copied = place_by_copy(engine, partial, chosen);
      if (!copied) return std::unexpected(copied.error());
      if (*copied) return chosen;
      continue;
    }
    return std::unexpected(NodeError::io("Failed to finalize output (from '" +
                                         partial.path.string() + "' to '" + chosen.string() +
                                         "'): " + error_text(err)));
  }
}

NodeResult<> cleanup_transfer_files(const fs::path& staging_root, const std::string& transfer_id,
                                    const std::optional<fs::path>& partial) {
  const fs::path dir = transfer_dir(staging_root, transfer_id);
  if (partial && !filesystem::path_starts_with(*partial, dir)) ::unlink(partial->c_str());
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
