#include "tendril/core/commands/load_ref_entry.hpp"

#include <charconv>

#include "tendril/core/refs/ref_map.hpp"
#include "tendril/core/session/state_root.hpp"
#include "tendril/core/storage/private_files.hpp"

namespace tendril {

namespace {

constexpr std::string_view kSnapshotNotFoundSuggestion =
    "Re-run a snapshot and retry with a ref from the returned snapshot (CLI: snapshot, then use "
    "the printed @<snapshot_id>:eN ref; FFI: tn_snapshot then pass the printed qualified ref to "
    "tn_execute_by_ref). Snapshots are scoped to the session that took them, so take the snapshot "
    "under the same --session or TENDRIL_SESSION you act with: one taken outside a session is not "
    "visible to a session-scoped action, and re-running it outside the session will fail the same "
    "way";

struct ParsedRef {
  std::string snapshot_id;
  std::string key;
};

AdapterResult<ParsedRef> parse_ref(std::string_view text) {
  if (text.empty() || text.front() != '@') return std::unexpected(bare_ref_error(text));
  const std::string_view rest = text.substr(1);
  const std::size_t split = rest.rfind(":e");
  if (split == std::string_view::npos) return std::unexpected(bare_ref_error(text));
  const std::string_view snapshot_id = rest.substr(0, split);
  const std::string_view digits = rest.substr(split + 2);
  if (auto ok = validate_snapshot_id(snapshot_id); !ok) return std::unexpected(ok.error());
  if (digits.empty() || digits.size() > 10) return std::unexpected(bare_ref_error(text));
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(bare_ref_error(text));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > 4'294'967'295ull) return std::unexpected(bare_ref_error(text));
  return ParsedRef{std::string(snapshot_id), "@e" + std::string(digits)};
}

AdapterResult<RefMap> read_ref_map(const std::filesystem::path& path,
                                   std::string_view snapshot_id) {
  auto text = read_file_bounded(path, kRefMapReadLimit);
  if (!text) {
    if (text.error().io_kind == IoKind::NotFound) {
      return std::unexpected(not_delivered(
          with_suggestion(adapter_error(ErrorCode::SnapshotNotFound,
                                        "Snapshot '" + std::string(snapshot_id) + "' not found"),
                          kSnapshotNotFoundSuggestion)));
    }
    return std::unexpected(text.error());
  }
  auto map = parse_ref_map(*text);
  if (!map) return std::unexpected(json_error(map.error()));
  if (auto ok = validate_ref_map(*map); !ok) return std::unexpected(ok.error());
  return std::move(*map);
}

}  // namespace

AdapterResult<RefEntry> load_ref_entry(std::string_view ref_text, const CommandContext& context) {
  auto parsed = parse_ref(ref_text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto dir = session_dir(context.session_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string ref(ref_text);
  if (auto ok = emit_trace_event(context, "ref.resolve.start",
                                 {{"ref", ref}, {"snapshot_id", parsed->snapshot_id}});
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto map = read_ref_map(refmap_path(*dir, parsed->snapshot_id), parsed->snapshot_id);
  if (!map) {
    if (auto ok = emit_trace_event(context, "ref.resolve.error",
                                   {{"code", error_code_of(map.error())},
                                    {"message", automation_error_text(map.error())},
                                    {"ref", ref},
                                    {"snapshot_id", parsed->snapshot_id}});
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return std::unexpected(std::move(map.error()));
  }
  const auto found = map->inner.find(parsed->key);
  if (found == map->inner.end()) {
    if (auto ok = emit_trace_event(context, "ref.resolve.error",
                                   {{"code", "STALE_REF"},
                                    {"message", "ref not found in current RefMap"},
                                    {"ref", ref},
                                    {"snapshot_id", parsed->snapshot_id}});
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return std::unexpected(ref_not_in_refmap_error(ref_text));
  }
  RefEntry entry = found->second;
  if (auto ok =
          emit_trace_event(context, "ref.resolve.entry",
                           {{"name", entry.name ? nlohmann::json(*entry.name) : nlohmann::json()},
                            {"pid", entry.pid},
                            {"ref", ref},
                            {"role", entry.role}});
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return entry;
}

}  // namespace tendril
