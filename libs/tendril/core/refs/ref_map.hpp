#pragma once
// The references of one snapshot, their validation, their file form and the snapshot
// store below a base directory (the state root or a session directory).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json/json.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/response/error.hpp"

namespace tendril {

inline constexpr std::uint64_t kRefMapFileLimit = 1'048'576;
inline constexpr std::size_t kRefFieldLimit = 65'536;
inline constexpr std::size_t kRefPathLimit = 256;
inline constexpr std::size_t kRefEvidenceLimit = 256;
inline constexpr std::size_t kSnapshotKeepLimit = 128;
inline constexpr std::size_t kSnapshotPruneTarget = 96;
// The bytes of refmap.json around its entries, its counter at the widest a counter is written.
inline constexpr std::size_t kRefMapFrameBytes = 33;

struct RefMap {
  std::unordered_map<std::string, RefEntry> inner;
  std::uint32_t counter = 0;
};

AdapterResult<void> validate_snapshot_id(std::string_view id);
std::filesystem::path refmap_path(const std::filesystem::path& base, std::string_view snapshot_id);
bool is_known_role_name(std::string_view text);

AdapterResult<void> validate_ref_entry(const RefEntry& entry);
AdapterResult<void> validate_ref_map(const RefMap& map);
AdapterResult<std::string> serialize_ref_map(const RefMap& map);
// What one entry adds to refmap.json under `key`, the comma before it included.
std::size_t ref_entry_file_bytes(std::string_view key, const RefEntry& entry);
// Decodes refmap.json (a missing required key, a repeated key or a wrong type is an error);
// the caller runs validate_ref_map on the result.
pelto::json::Result<RefMap> parse_ref_map(std::string_view text);

// The element's value is never kept for a secure text field.
bool is_secure_element(const std::vector<std::string>& states,
                       std::optional<std::string_view> subrole);
void redact_secure_value(RefEntry& entry, std::optional<std::string_view> subrole = std::nullopt);

AdapterResult<std::string> insert_ref_entry(RefMap& map, RefEntry entry);
AdapterResult<std::string> allocate_ref_id(RefMap& map, RefEntry entry);

// "s" + base-36 digits of the hash, at least four of them.
std::string snapshot_id_from_hash(std::uint64_t hash);
std::string generate_snapshot_id();

// The caller holds base/refstore.lock around the call.
AdapterResult<std::string> save_snapshot_refmap(const std::filesystem::path& base,
                                                const RefMap& map);
// Removes the oldest snapshot directories once more than 128 exist, never `current_id`.
void prune_snapshot_store(const std::filesystem::path& base, std::string_view current_id);
// Removes leftover temporary files of interrupted private writes, 60 s or older.
void sweep_stale_temp_files(const std::filesystem::path& directory);

AdapterError ref_not_in_refmap_error(std::string_view qualified_ref);
AdapterError bare_ref_error(std::string_view ref_text);

}  // namespace tendril
