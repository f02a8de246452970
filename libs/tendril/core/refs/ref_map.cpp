#include "tendril/core/refs/ref_map.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <vector>

#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "tendril/core/storage/private_files.hpp"
#include "tendril/core/storage/siphash.hpp"

namespace tendril {
namespace fs = std::filesystem;
using pelto::json::Value;
namespace {

constexpr std::uint32_t kMaxCounter = UINT32_MAX;
std::atomic<std::uint64_t> g_snapshot_counter{0};

AdapterError invalid(std::string_view message) {
  return not_delivered(adapter_error(ErrorCode::InvalidArgs, message));
}

bool too_long(const std::optional<std::string>& s) { return s && s->size() > kRefFieldLimit; }

// The usual unsigned parse: one optional leading "+", digits only, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// ---- decoding ----

using pelto::json::field;
using pelto::json::Field;
using pelto::json::or_null;

pelto::json::Result<RefPath> read_ref_path(const Value& v) {
  auto items = pelto::json::read_as<std::vector<std::uint64_t>>(v);
  if (!items) return std::unexpected(std::move(items.error()));
  RefPath out;
  for (auto n : *items) out.push_back(n);
  return out;
}

pelto::json::Result<ElementIdentifier> read_identifier(const Value& v) {
  static const std::array<Field<ElementIdentifier>, 2> kFields = {
      field("kind", &ElementIdentifier::kind, identifier_kind_from_json),
      field("value", &ElementIdentifier::value),
  };
  return pelto::json::read_record(v, "struct ElementIdentifier", kFields);
}

const std::vector<Field<RefEntry>>& entry_fields() {
  using E = RefEntry;
  static const std::vector<Field<E>> kFields = {
      field("pid", &E::pid),
      field("process_instance", &E::process_instance).defaulted(),
      field("retained_object", &E::retained_object).defaulted(),
      field("role", &E::role),
      field("name", &E::name).defaulted(),
      field("value", &E::value).defaulted(),
      field("description", &E::description).defaulted(),
      field("native_id", &E::native_id, or_null(read_identifier)).defaulted(),
      field("unique_at_capture", &E::unique_at_capture).defaulted(),
      field("bounds", &E::bounds, or_null(read_rect)).defaulted(),
      field("bounds_hash", &E::bounds_hash).defaulted(),
      field("bounds_space", &E::bounds_space, or_null(bounds_space_from_json)).defaulted(),
      field("states", &E::states).defaulted(),
      field("available_actions", &E::available_actions),
      field("source_app", &E::source_app).defaulted(),
      field("source_window_id", &E::source_window_id).defaulted(),
      field("source_window_title", &E::source_window_title).defaulted(),
      field("source_window_bounds_hash", &E::source_window_bounds_hash).defaulted(),
      field("source_surface", &E::source_surface, surface_kind_from_json).defaulted(),
      field("renderer_accessibility_forced", &E::renderer_accessibility_forced).defaulted(),
      field("root_ref", &E::root_ref).defaulted(),
      field("path_is_absolute", &E::path_is_absolute).defaulted(),
      field("path", &E::path, read_ref_path).defaulted(),
  };
  return kFields;
}

// ---- encoding ----

nlohmann::ordered_json entry_json(const RefEntry& e) {
  nlohmann::ordered_json o;
  auto opt = [&](const char* key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
  };
  auto nullable = [&](const char* key, const auto& v) {
    if (v) {
      o[key] = *v;
    } else {
      o[key] = nullptr;
    }
  };
  o["pid"] = e.pid;
  opt("process_instance", e.process_instance);
  opt("retained_object", e.retained_object);
  o["role"] = e.role;
  nullable("name", e.name);
  // A secure field's value never reaches the disk, whoever built the entry.
  if (!is_secure_element(e.states, std::nullopt)) opt("value", e.value);
  opt("description", e.description);
  if (e.native_id) {
    nlohmann::ordered_json id;
    id["kind"] = identifier_kind_name(e.native_id->kind);
    id["value"] = e.native_id->value;
    o["native_id"] = std::move(id);
  }
  if (e.unique_at_capture) o["unique_at_capture"] = true;
  if (e.bounds) o["bounds"] = rect_compact_json(e.bounds);
  nullable("bounds_hash", e.bounds_hash);
  if (e.bounds_space) o["bounds_space"] = bounds_space_name(*e.bounds_space);
  if (!e.states.empty()) o["states"] = e.states;
  o["available_actions"] = e.available_actions;
  nullable("source_app", e.source_app);
  opt("source_window_id", e.source_window_id);
  opt("source_window_title", e.source_window_title);
  if (e.source_window_bounds_hash) o["source_window_bounds_hash"] = *e.source_window_bounds_hash;
  if (e.source_surface != SurfaceKind::Window) {
    o["source_surface"] = surface_kind_stored_name(e.source_surface);
  }
  if (e.renderer_accessibility_forced) o["renderer_accessibility_forced"] = true;
  opt("root_ref", e.root_ref);
  if (e.path_is_absolute) o["path_is_absolute"] = true;
  if (!e.path.empty()) o["path"] = std::vector<std::uint64_t>(e.path.begin(), e.path.end());
  return o;
}

struct Candidate {
  std::string name;
  Instant mtime;
};

Instant wall_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Instant{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

// A reference map as write_private_file leaves it: a regular file of ours, closed to others.
bool is_private_refmap(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 0077) == 0;
}

}  // namespace

AdapterResult<void> validate_snapshot_id(std::string_view id) {
  const bool valid =
      id.size() >= 3 && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
      });
  if (valid) return {};
  return std::unexpected(
      invalid(fmt::format("Invalid snapshot_id '{}': use the value returned by snapshot", id)));
}

fs::path refmap_path(const fs::path& base, std::string_view snapshot_id) {
  return base / "snapshots" / std::string(snapshot_id) / "refmap.json";
}

bool is_known_role_name(std::string_view text) {
  const std::string lower = pelto::encoding::ascii_lower(text);
  return lower == "unknown" || parse_role_name(lower) != Role::Unknown;
}

AdapterResult<void> validate_ref_entry(const RefEntry& e) {
  if (e.pid == 0 || !e.process_instance || e.process_instance->empty()) {
    return std::unexpected(invalid("RefEntry requires a positive pid and process instance"));
  }
  if (!is_known_role_name(e.role) || e.role == "unknown") {
    return std::unexpected(invalid("RefEntry contains an invalid role"));
  }
  if (too_long(e.name) || too_long(e.value) || too_long(e.description) || too_long(e.source_app) ||
      too_long(e.source_window_id) || too_long(e.source_window_title) ||
      too_long(e.process_instance)) {
    return std::unexpected(invalid("RefEntry string evidence exceeds the field limit"));
  }
  if (e.native_id && (pelto::encoding::trim_unicode_white_space(e.native_id->value).empty() ||
                      e.native_id->value.size() > kRefFieldLimit ||
                      e.native_id->kind == IdentifierKind::Unknown)) {
    return std::unexpected(invalid("RefEntry contains invalid typed identifier evidence"));
  }
  if (e.path.size() > kRefPathLimit) return std::unexpected(invalid("RefEntry path is too deep"));
  if (e.bounds) {
    if (auto ok = validate_rect(*e.bounds); !ok) return ok;
    if (!e.bounds_hash || *e.bounds_hash != bounds_hash(*e.bounds)) {
      return std::unexpected(invalid("RefEntry bounds hash does not match its geometry"));
    }
  }
  auto evidence_ok = [](const std::vector<std::string>& list) {
    return list.size() <= kRefEvidenceLimit &&
           std::all_of(list.begin(), list.end(),
                       [](const std::string& s) { return s.size() <= kRefEvidenceLimit; });
  };
  if (!evidence_ok(e.states) || !evidence_ok(e.available_actions)) {
    return std::unexpected(invalid("RefEntry state or action evidence exceeds its limit"));
  }
  return {};
}

AdapterResult<void> validate_ref_map(const RefMap& map) {
  std::uint32_t largest = 0;
  for (const auto& [key, entry] : map.inner) {
    const std::string_view k = key;
    const auto number = k.starts_with("@e") ? parse_u32(k.substr(2)) : std::nullopt;
    if (!number || *number < 1)
      return std::unexpected(invalid("RefMap contains an invalid ref key"));
    if (fmt::format("@e{}", *number) != k) {
      return std::unexpected(invalid("RefMap contains a non-canonical ref key"));
    }
    if (auto ok = validate_ref_entry(entry); !ok) return ok;
    largest = std::max(largest, *number);
  }
  if (map.counter < largest || map.counter == kMaxCounter) {
    return std::unexpected(invalid("RefMap counter is inconsistent with its allocated refs"));
  }
  return {};
}

AdapterResult<std::string> serialize_ref_map(const RefMap& map) {
  if (auto ok = validate_ref_map(map); !ok) return std::unexpected(ok.error());
  std::string out;
  out.reserve(128);
  out += "{\"inner\":{";
  bool first = true;
  for (const auto& [key, entry] : map.inner) {
    if (!first) out += ',';
    first = false;
    out += pelto::json::dump(nlohmann::ordered_json(key));
    out += ':';
    out += pelto::json::dump(entry_json(entry));
  }
  out += fmt::format("}},\"counter\":{}}}", map.counter);
  if (out.size() > kRefMapFileLimit) {
    return std::unexpected(with_suggestion(
        adapter_error(ErrorCode::Internal, "RefMap exceeds 1MB size limit on write"),
        "Narrow the observation: snapshot with --skeleton, --max-depth, or --root @ref, or use "
        "find "
        "with a tighter query or --limit"));
  }
  return out;
}

std::size_t ref_entry_file_bytes(std::string_view key, const RefEntry& entry) {
  return pelto::json::dump(nlohmann::ordered_json(key)).size() + 1 +
         pelto::json::dump(entry_json(entry)).size() + 1;
}

pelto::json::Result<RefMap> parse_ref_map(std::string_view text) {
  auto root = pelto::json::parse(text);
  if (!root) return std::unexpected(root.error());
  const Value* inner = nullptr;
  const Value* counter = nullptr;
  if (!root->is_object()) return std::unexpected(pelto::json::invalid_type(*root, "struct RefMap"));
  for (const auto& [key, member] : root->members) {
    const Value** slot = key == "inner" ? &inner : key == "counter" ? &counter : nullptr;
    if (!slot) continue;
    if (*slot) return std::unexpected(pelto::json::duplicate_field(key));
    *slot = &member;
  }
  if (!inner) return std::unexpected(pelto::json::missing_field("inner"));
  if (!counter) return std::unexpected(pelto::json::missing_field("counter"));
  if (!inner->is_object()) return std::unexpected(pelto::json::invalid_type(*inner, "a map"));
  RefMap map;
  for (const auto& [key, member] : inner->members) {
    if (!member.is_object())
      return std::unexpected(pelto::json::invalid_type(member, "struct RefEntry"));
    auto entry = pelto::json::read_record(member, "struct RefEntry", entry_fields());
    if (!entry) return std::unexpected(entry.error());
    // Two entries under one ref would leave it unclear which element the ref names.
    if (!map.inner.emplace(key, std::move(*entry)).second) {
      return std::unexpected(pelto::json::duplicate_field(key));
    }
  }
  auto n = pelto::json::read_u32(*counter);
  if (!n) return std::unexpected(n.error());
  map.counter = *n;
  return map;
}

bool is_secure_element(const std::vector<std::string>& states,
                       std::optional<std::string_view> subrole) {
  if (subrole && *subrole == "AXSecureTextField") return true;
  return std::find(states.begin(), states.end(), "secure") != states.end();
}

void redact_secure_value(RefEntry& entry, std::optional<std::string_view> subrole) {
  if (is_secure_element(entry.states, subrole)) entry.value.reset();
}

AdapterResult<std::string> insert_ref_entry(RefMap& map, RefEntry entry) {
  if (auto ok = validate_ref_entry(entry); !ok) return std::unexpected(ok.error());
  redact_secure_value(entry);
  return allocate_ref_id(map, std::move(entry));
}

AdapterResult<std::string> allocate_ref_id(RefMap& map, RefEntry entry) {
  if (map.counter == kMaxCounter) {
    return std::unexpected(invalid("RefMap exhausted its identifier space"));
  }
  ++map.counter;
  std::string id = fmt::format("@e{}", map.counter);
  map.inner.insert_or_assign(id, std::move(entry));
  return id;
}

std::string snapshot_id_from_hash(std::uint64_t hash) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char buf[13];
  std::fill(std::begin(buf), std::end(buf), '0');
  std::size_t pos = sizeof buf;
  do {
    buf[--pos] = kDigits[hash % 36];
    hash /= 36;
  } while (hash != 0);
  pos = std::min<std::size_t>(pos, 9);
  return "s" + std::string(buf + pos, sizeof buf - pos);
}

std::string generate_snapshot_id() {
  const Instant now = wall_now();
  const std::uint64_t nanos =
      now.secs < 0 ? 0 : static_cast<std::uint64_t>(now.secs) * 1'000'000'000ULL + now.nanos;
  std::string input;
  auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) input.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(nanos, 8);
  put(static_cast<std::uint32_t>(::getpid()), 4);
  put(g_snapshot_counter.fetch_add(1, std::memory_order_relaxed), 8);
  const HashKeys keys = next_thread_hash_keys();
  return snapshot_id_from_hash(siphash13(keys.k0, keys.k1, input));
}

AdapterResult<std::string> save_snapshot_refmap(const fs::path& base, const RefMap& map) {
  const std::string id = generate_snapshot_id();
  if (auto ok = validate_snapshot_id(id); !ok) return std::unexpected(ok.error());
  auto bytes = serialize_ref_map(map);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto ok = write_private_file(refmap_path(base, id), *bytes); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = write_private_file(base / "latest_snapshot_id", id); !ok) {
    return std::unexpected(ok.error());
  }
  sweep_stale_temp_files(base);
  sweep_stale_temp_files(base / "snapshots");
  sweep_stale_temp_files(base / "snapshots" / id);
  prune_snapshot_store(base, id);
  return id;
}

void prune_snapshot_store(const fs::path& base, std::string_view current_id) {
  const fs::path store = base / "snapshots";
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(store, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!validate_snapshot_id(name)) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Only directories this library wrote count, so a store inside a user's own
    // directory never loses anything else.
    if (!is_private_refmap(it->path() / "refmap.json")) continue;
    candidates.push_back(Candidate{name, {}});
  }
  if (ec || candidates.size() <= kSnapshotKeepLimit) return;
  // Sort keys are read before the sweep, which would otherwise touch the directories' times.
  for (auto& c : candidates) {
    struct stat st{};
    if (::stat((store / c.name).c_str(), &st) == 0) {
      c.mtime = Instant{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                        static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    }
  }
  for (const auto& c : candidates) sweep_stale_temp_files(store / c.name);
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime != b.mtime) return a.mtime < b.mtime;
    return a.name < b.name;
  });
  const std::size_t to_remove = candidates.size() - kSnapshotPruneTarget;
  std::size_t removed = 0;
  for (const auto& c : candidates) {
    if (removed >= to_remove) break;
    if (c.name == current_id) continue;
    std::error_code remove_ec;
    fs::remove_all(store / c.name, remove_ec);
    ++removed;  // a directory that cannot be removed still counts
  }
}

void sweep_stale_temp_files(const fs::path& directory) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return;
  const Instant now = wall_now();
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    // Only the writer's own temporary names; a user's "notes.tmp" is left alone.
    if (!pelto::files::is_temp_name(name)) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const Instant mtime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                        static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    if (saturating_sub(now, mtime).secs < 60) continue;
    ::unlink(it->path().c_str());
  }
}

AdapterError ref_not_in_refmap_error(std::string_view qualified_ref) {
  return not_delivered(with_suggestion(
      adapter_error(ErrorCode::StaleRef,
                    fmt::format("{} not found in current RefMap", qualified_ref)),
      "Re-run a snapshot to obtain fresh refs, then retry with the new ref (CLI: snapshot "
      "[--skeleton]; FFI: tn_snapshot then pass the printed qualified ref to tn_execute_by_ref)"));
}

AdapterError bare_ref_error(std::string_view ref_text) {
  return not_delivered(with_suggestion(
      adapter_error(ErrorCode::InvalidArgs,
                    fmt::format("Invalid ref_id '{}': expected @<snapshot_id>:e<N>", ref_text)),
      "Use the snapshot-qualified ref that snapshot prints, for example @s8f3k2p9:e1. A bare @eN "
      "ref "
      "is not accepted."));
}

}  // namespace tendril
