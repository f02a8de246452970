#include "node_runtime/domains/transfer/transfer_staging.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/files/files.hpp"
#include "node_runtime/domains/transfer/transfer_engine.hpp"

namespace pelto::node_runtime::transfer {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxTransferMetaBytes = std::size_t{64} << 20;

// A transfer id that is one plain path component.
bool plain_transfer_id(std::string_view id) {
  if (id.empty() || id.size() > 255 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

void remove_staged_partial(const fs::path& transfers_dir, const TransferMeta& meta) {
  if (!meta.target_path || !plain_transfer_id(meta.transfer_id)) return;
  const fs::path target(*meta.target_path);
  if (!target.is_absolute() || target.parent_path().empty()) return;
  const fs::path partial = transfer_partial_path(transfers_dir, meta);
  if (partial.parent_path() != target.parent_path() ||
      partial.filename() != ".pelto-" + meta.transfer_id + ".partial") {
    return;
  }
  std::error_code ec;
  if (fs::symlink_status(partial, ec).type() == fs::file_type::regular) fs::remove(partial, ec);
}

}  // namespace

void prune_transfer_staging(const fs::path& transfers_dir) {
  std::error_code ec;
  fs::directory_iterator it(transfers_dir, ec);
  if (ec) return;
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // A symbolic link is never followed into a directory elsewhere.
    if (it->symlink_status(entry_ec).type() != fs::file_type::directory) continue;
    const fs::path dir = it->path();
    const fs::path meta_path = dir / "meta.json";
    // The record lists every received chunk, so a large transfer's one runs to megabytes;
    // the bound only keeps a stray huge file out of memory.
    auto text = pelto::files::read_bounded(meta_path, kMaxTransferMetaBytes);
    if (!text) {
      fs::remove_all(dir, entry_ec);
      continue;
    }
    const auto written = fs::last_write_time(meta_path, entry_ec);
    if (!entry_ec && written >= hour_ago) continue;
    if (auto meta = transfer_meta_from_json(*text)) remove_staged_partial(transfers_dir, *meta);
    fs::remove_all(dir, entry_ec);
  }
}

}  // namespace pelto::node_runtime::transfer
