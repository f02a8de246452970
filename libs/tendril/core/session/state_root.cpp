#include "tendril/core/session/state_root.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace tendril {
namespace fs = std::filesystem;
namespace {

AdapterError home_error(std::string message, std::string_view suggestion) {
  return not_delivered(with_suggestion(adapter_error(ErrorCode::InvalidArgs, message), suggestion));
}

AdapterResult<fs::path> home_from_variable(const std::string& v) {
  if (v.empty()) {
    return std::unexpected(
        home_error("TENDRIL_HOME must not be empty",
                   "Unset the variable or set it to an absolute directory path."));
  }
  if (v.front() != '/') {
    return std::unexpected(
        home_error(fmt::format("TENDRIL_HOME must be an absolute path, got '{}'", v),
                   "Set TENDRIL_HOME to an absolute directory path."));
  }
  struct stat st{};
  if (::lstat(v.c_str(), &st) != 0) {
    if (errno == ENOENT) return fs::path(v);
    return std::unexpected(home_error(
        fmt::format("Cannot access TENDRIL_HOME '{}': {}", v, io_error_from_errno(errno).message),
        "Check permissions on the parent directory or choose a different path."));
  }
  if (S_ISDIR(st.st_mode)) {
    if (st.st_uid == ::getuid()) return fs::path(v);
    return std::unexpected(
        home_error(fmt::format("TENDRIL_HOME is owned by a different user: '{}'", v),
                   "Choose a directory you own for TENDRIL_HOME."));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(home_error(fmt::format("TENDRIL_HOME must not be a symlink: '{}'", v),
                                      "Point TENDRIL_HOME at a real directory, not a symlink."));
  }
  return std::unexpected(
      home_error(fmt::format("TENDRIL_HOME must be a directory: '{}'", v),
                 "Remove the file at this path or choose a different TENDRIL_HOME."));
}

template <class T>
pelto::json::Result<T> read_unit_enum(const pelto::json::Value& v,
                                      std::span<const std::string_view> names) {
  // Accepted as "name" or as the single-key object {"name": null}.
  const std::string* text = nullptr;
  if (v.is_string()) {
    text = &v.text;
  } else if (v.is_object() && v.members.size() == 1 && v.members[0].second.is_null()) {
    text = &v.members[0].first;
  } else {
    return std::unexpected(pelto::json::invalid_type(v, "unit variant"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *text) return static_cast<T>(i);
  }
  return std::unexpected(pelto::json::unknown_variant(*text, names));
}

using pelto::json::Value;

const std::vector<pelto::json::Field<SessionManifest>>& manifest_fields() {
  static constexpr std::string_view kTrace[] = {"on", "off"};
  static constexpr std::string_view kLevel[] = {"full", "events"};
  using pelto::json::field;
  using M = SessionManifest;
  static const std::vector<pelto::json::Field<M>> fields = {
      field("id", &M::id),
      field("name", &M::name).defaulted(),
      field("created_at", &M::created_at),
      field("ended_at", &M::ended_at).defaulted(),
      field("trace", &M::trace,
            [](const Value& v) { return read_unit_enum<TraceSwitch>(v, kTrace); })
          .defaulted(),
      field("artifacts", &M::artifacts,
            [](const Value& v) { return read_unit_enum<TraceLevel>(v, kLevel); })
          .defaulted(),
      field("cursor_overlay", &M::cursor_overlay, read_cursor_overlay_config).defaulted(),
  };
  return fields;
}

std::string usage_json(const ArtifactUsage& u) {
  return fmt::format(R"({{"refmap_bytes":{},"screenshot_bytes":{},"screenshot_count":{}}})",
                     u.refmap_bytes, u.screenshot_bytes, u.screenshot_count);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

AdapterResult<fs::path> automation_home_dir() { return automation_home_dir(process_environment()); }

AdapterResult<fs::path> automation_home_dir(const EnvLookup& env) {
  if (auto v = env(kHomeVariable)) return home_from_variable(*v);
  std::optional<std::string> base = env("HOME");
  if (!base) base = env("USERPROFILE");
  if (base && !base->empty()) {
    struct stat st{};
    if (::lstat(base->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
      return fs::path(*base) / ".tendril";
    }
  }
  return std::unexpected(message_error("HOME directory not found"));
}

AdapterResult<fs::path> session_dir(const std::optional<std::string>& id) {
  return session_dir(id, process_environment());
}

AdapterResult<fs::path> session_dir(const std::optional<std::string>& id, const EnvLookup& env) {
  auto root = automation_home_dir(env);
  if (!root) return root;
  if (!id) return root;
  if (auto ok = validate_session_id(*id); !ok) return std::unexpected(ok.error());
  return *root / "sessions" / *id;
}

pelto::json::Result<SessionManifest> parse_session_manifest(std::string_view text) {
  auto value = pelto::json::parse(text);
  if (!value) return std::unexpected(value.error());
  return pelto::json::read_record(*value, "struct SessionManifest", manifest_fields());
}

bool session_overlay_manifest(std::string_view session_id,
                              const std::optional<std::string>& agent_id) {
  return session_overlay_manifest(session_id, agent_id, process_environment());
}

bool session_overlay_manifest(std::string_view session_id,
                              const std::optional<std::string>& agent_id, const EnvLookup& env) {
  if (!validate_session_id(session_id)) return false;
  auto root = automation_home_dir(env);
  if (!root) return false;
  auto text = read_file_bounded(*root / "sessions" / std::string(session_id) / "session.json",
                                kSessionManifestLimit);
  if (!text) return false;
  auto manifest = parse_session_manifest(*text);
  if (!manifest) return false;
  if (manifest->ended_at) return false;
  if (!manifest->cursor_overlay.enabled) return false;
  return !manifest->cursor_overlay.multi_agent || agent_id.has_value();
}

std::expected<FileLockGuard, SkipReason> lock_artifact_budget(const fs::path& trace_dir,
                                                              const Deadline& deadline) {
  auto guard = acquire_file_lock(trace_dir / ".artifact-budget.lock", deadline, "ref store lock");
  if (!guard) return std::unexpected(SkipReason("lock_failed"));
  return std::move(*guard);
}

std::expected<ArtifactScan, SkipReason> rescan_artifact_dir(const fs::path& directory) {
  ArtifactScan scan;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return scan;
    return std::unexpected(SkipReason("scan_failed"));
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(SkipReason("scan_failed"));
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(SkipReason("scan_failed"));
    // A link inside the artifact directories blocks the count rather than being followed.
    if (S_ISLNK(st.st_mode)) return std::unexpected(SkipReason("scan_failed"));
    if (S_ISREG(st.st_mode)) {
      scan.files = saturating_add(scan.files, 1);
      scan.bytes = saturating_add(scan.bytes, static_cast<std::uint64_t>(st.st_size));
    }
  }
  if (ec) return std::unexpected(SkipReason("scan_failed"));
  return scan;
}

std::expected<void, SkipReason> store_artifact_usage(const fs::path& trace_dir,
                                                     const ArtifactUsage& usage) {
  if (!write_private_file(trace_dir / ".artifact-usage.json", usage_json(usage))) {
    return std::unexpected(SkipReason("ledger_failed"));
  }
  return {};
}

std::expected<ArtifactUsage, SkipReason> load_artifact_usage(const fs::path& trace_dir) {
  if (auto text = read_file_bounded(trace_dir / ".artifact-usage.json", kArtifactLedgerLimit)) {
    if (auto value = pelto::json::parse(*text); value && value->is_object()) {
      auto field = [&](std::string_view key) -> std::optional<std::uint64_t> {
        const auto* v = value->find(key);
        if (!v || v->kind != pelto::json::Value::Kind::Unsigned) return std::nullopt;
        return v->unsigned_number;
      };
      const auto bytes = field("screenshot_bytes");
      const auto count = field("screenshot_count");
      const auto refmaps = field("refmap_bytes");
      if (bytes && count && refmaps && *count <= UINT32_MAX) {
        return ArtifactUsage{*bytes, static_cast<std::uint32_t>(*count), *refmaps};
      }
    }
  }
  auto screens = rescan_artifact_dir(trace_dir / "screens");
  if (!screens) return std::unexpected(screens.error());
  auto refmaps = rescan_artifact_dir(trace_dir / "refmaps");
  if (!refmaps) return std::unexpected(refmaps.error());
  const ArtifactUsage usage{
      screens->bytes,
      static_cast<std::uint32_t>(std::min<std::uint64_t>(screens->files, UINT32_MAX)),
      refmaps->bytes};
  if (auto ok = store_artifact_usage(trace_dir, usage); !ok) return std::unexpected(ok.error());
  return usage;
}

void store_artifact_usage_if_regular(const fs::path& trace_dir, const fs::path& file_path,
                                     const ArtifactUsage& usage) {
  struct stat st{};
  if (::lstat(file_path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return;
  (void)store_artifact_usage(trace_dir, usage);
}

std::optional<SkipReason> reserve_screenshot_budget(const fs::path& trace_dir,
                                                    const fs::path& file_path,
                                                    std::string_view image,
                                                    const Deadline& deadline) {
  const Deadline capped = deadline_capped(deadline, Duration::from_ms(50));
  auto guard = lock_artifact_budget(trace_dir, capped);
  if (!guard) return guard.error();
  auto usage = load_artifact_usage(trace_dir);
  if (!usage) return usage.error();
  if (usage->screenshot_count >= kMaxScreenshots) return SkipReason("count_budget");
  const std::uint64_t bytes = saturating_add(usage->screenshot_bytes, image.size());
  if (bytes > kMaxScreenshotBytes) return SkipReason("budget");
  const ArtifactUsage next{bytes, usage->screenshot_count + 1, usage->refmap_bytes};
  if (auto ok = store_artifact_usage(trace_dir, next); !ok) return ok.error();
  if (write_private_file(file_path, image)) return std::nullopt;
  store_artifact_usage_if_regular(trace_dir, file_path, *usage);
  return SkipReason("write_failed");
}

std::string artifact_relative_path(const fs::path& trace_dir, const fs::path& file_path) {
  std::string out;
  auto rel = file_path.lexically_relative(trace_dir);
  const bool below =
      !rel.empty() && *rel.begin() != ".." && file_path.is_absolute() == trace_dir.is_absolute();
  if (!below) return file_path.string();
  out = rel.string();
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace tendril
