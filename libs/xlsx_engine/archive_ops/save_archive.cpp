#include "xlsx_engine/archive_ops/save_archive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_set>

#include "common/files/files.hpp"
#include "xlsx_engine/archive_ops/archive_ops.hpp"
#include "xlsx_engine/archive_ops/stream_patch.hpp"
#include "xlsx_engine/archive_ops/zip_writer.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/package/package_file.hpp"

namespace xlsx_engine {

namespace fs = std::filesystem;

namespace {

EngineError errno_error(int code) {
  return io_error_to_engine_error(std::error_code(code, std::system_category()));
}

EngineError file_error(const pelto::files::FileError& e) {
  return e.code ? errno_error(e.code) : EngineError::io(e.message);
}

std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// What a flush may answer when the file system cannot or need not flush.
bool ignorable_flush_error(int code) {
  return code == EPERM || code == EACCES || code == EINVAL || code == EBUSY || code == EOPNOTSUPP ||
         code == ENOSYS;
}

EngineError bad(std::string m) { return EngineError::invalid_request(std::move(m)); }

// The sessions whose file is the one at `path`: by its resolved path, or by
// device and inode (a hard link).
std::vector<WorkbookSession*> sessions_of(SessionRegistry& registry, const std::string& path,
                                          const std::optional<FileIdentity>& identity) {
  std::vector<WorkbookSession*> out;
  for (auto& [id, session] : registry.sessions) {
    if (!session->file) continue;
    const bool same_path = session->file->canonical_path() == path;
    const bool same_file = identity && session->disk_identity.device == identity->device &&
                           session->disk_identity.inode == identity->inode;
    if (same_path || same_file) out.push_back(session.get());
  }
  return out;
}

// The whole file at `path` appended to `out`, copied by the kernel where it can.
EngineResult<void> copy_whole_file(const std::string& path, int out) {
  pelto::files::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(errno_error(errno));
  bool kernel = true;
  std::vector<char> buffer;
  while (true) {
    if (kernel) {
      const ssize_t n = ::copy_file_range(in.get(), nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return std::unexpected(errno_error(errno));
      kernel = false;  // a file system that cannot: read and write instead
      buffer.resize(1 << 20);
    }
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(errno));
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, std::size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(errno_error(errno));
      done += w;
    }
  }
}

EngineResult<std::string> read_content(const std::string& path) {
  auto text = pelto::files::read_bounded(path, SIZE_MAX / 2);
  if (!text) return std::unexpected(file_error(text.error()));
  return std::move(*text);
}

}  // namespace

EngineResult<SaveArchiveResult> handle_save_archive(SessionRegistry& sessions,
                                                    const SaveArchiveCommand& command) {
  const auto source = real_path(command.source_path);
  if (!source) return std::unexpected(errno_error(errno));
  const auto source_identity = identity_of_path(*source);
  // A target that does not exist yet resolves through its folder.
  std::optional<std::string> target = real_path(command.target_path);
  if (!target) {
    const fs::path requested(command.target_path);
    if (auto folder =
            real_path(requested.parent_path().empty() ? std::string(".")
                                                      : requested.parent_path().string())) {
      target = (fs::path(*folder) / requested.filename()).string();
    }
  }
  const auto target_identity = target ? identity_of_path(*target) : std::nullopt;
  // The same file by path or through a hard link.
  if (target && (*target == *source || (source_identity && target_identity &&
                                        source_identity->device == target_identity->device &&
                                        source_identity->inode == target_identity->inode))) {
    return std::unexpected(bad("Save target must differ from the source archive."));
  }
  if (!target) return std::unexpected(errno_error(ENOENT));
  const auto readers = sessions_of(sessions, *target, target_identity);
  for (const auto* session : readers) {
    if (!target_identity || !(session->disk_identity == *target_identity)) {
      return std::unexpected(EngineError::io(std::string(kChangedOnDiskMessage)));
    }
  }

  auto archive = open_archive(*source);
  if (!archive) return std::unexpected(std::move(archive.error()));
  SaveArchiveResult result;
  auto before = list_manifest_entries(*archive);
  if (!before) return std::unexpected(std::move(before.error()));
  result.before_entries = std::move(*before);
  std::unordered_set<std::string> source_names;
  for (const auto& e : result.before_entries) source_names.insert(e.name);

  std::unordered_set<std::string> edit_names;
  const auto check_name = [&](const std::string& name) -> EngineResult<void> {
    if (!edit_names.insert(name).second) {
      return std::unexpected(bad(fmt::format("Entry {} appears in more than one edit set.", name)));
    }
    const auto normalized = normalize_zip_path(name);
    if (name.empty() || !normalized || *normalized != name) {
      return std::unexpected(bad(fmt::format("Entry {} has an unsafe archive path.", name)));
    }
    return {};
  };
  for (const auto& e : command.replacements) {
    if (auto r = check_name(e.name); !r) return std::unexpected(std::move(r.error()));
  }
  for (const auto& name : command.removals) {
    if (auto r = check_name(name); !r) return std::unexpected(std::move(r.error()));
  }
  for (const auto& e : command.additions) {
    if (auto r = check_name(e.name); !r) return std::unexpected(std::move(r.error()));
  }
  for (const auto& e : command.stream_patches) {
    if (auto r = check_name(e.name); !r) return std::unexpected(std::move(r.error()));
  }
  for (const auto& e : command.replacements) {
    if (!source_names.contains(e.name)) {
      return std::unexpected(bad(fmt::format("Cannot replace missing entry {}.", e.name)));
    }
  }
  for (const auto& name : command.removals) {
    if (!source_names.contains(name)) {
      return std::unexpected(bad(fmt::format("Cannot remove missing entry {}.", name)));
    }
  }
  for (const auto& e : command.additions) {
    if (source_names.contains(e.name)) {
      return std::unexpected(
          bad(fmt::format("Cannot add entry {} \xE2\x80\x94 it already exists.", e.name)));
    }
  }
  for (const auto& e : command.stream_patches) {
    if (!source_names.contains(e.name)) {
      return std::unexpected(bad(fmt::format("Cannot stream-patch missing entry {}.", e.name)));
    }
  }
  if (result.before_entries.size() + command.additions.size() > kMaxZipEntries) {
    return std::unexpected(bad("Saving would exceed the archive entry limit."));
  }
  std::map<std::string, const EntryContent*> replacements;
  for (const auto& e : command.replacements) replacements[e.name] = &e;
  std::set<std::string> removals(command.removals.begin(), command.removals.end());
  // Every program is read and checked before anything is written.
  std::map<std::string, std::vector<RowPatch>> patches;
  for (const auto& e : command.stream_patches) {
    auto program = load_patch_program(e.patch_path);
    if (!program) return std::unexpected(std::move(program.error()));
    patches[e.name] = std::move(*program);
  }

  // The new package takes the replaced file's mode, or a new file's.
  struct stat existing{};
  const bool replacing = ::stat(target->c_str(), &existing) == 0;
  auto temp = replacing
                  ? pelto::files::TempFile::create(*target, existing.st_mode & 07777)
                  : pelto::files::TempFile::create(*target, 0666, pelto::files::Env::real(), false);
  if (!temp) return std::unexpected(file_error(temp.error()));
  const auto names = archive_entry_names(*archive);
  const bool no_edits = command.replacements.empty() && command.removals.empty() &&
                        command.additions.empty() && command.stream_patches.empty();
  if (no_edits &&
      std::all_of(names.begin(), names.end(), [](const auto& n) { return n.has_value(); })) {
    // Every entry would be copied with its compressed bytes, in order, and none dropped: the new
    // package is the old one byte for byte, so the file is copied whole.
    if (auto r = copy_whole_file(*source, temp->fd()); !r)
      return std::unexpected(std::move(r.error()));
  } else {
    ZipWriter writer(temp->fd());
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!names[i] || removals.contains(*names[i])) continue;
      const std::string& name = *names[i];
      if (auto it = replacements.find(name); it != replacements.end()) {
        auto content = read_content(it->second->content_path);
        if (!content) return std::unexpected(std::move(content.error()));
        if (auto r = writer.add(name, *content); !r) return std::unexpected(std::move(r.error()));
        continue;
      }
      if (auto it = patches.find(name); it != patches.end()) {
        auto entry = archive->open_index(i);
        if (!entry) return std::unexpected(zip_error_to_engine_error(entry.error()));
        if (auto r = writer.begin_stream(name); !r) return std::unexpected(std::move(r.error()));
        const PatchSource read = [&](char* buffer, std::size_t size) -> EngineResult<std::size_t> {
          auto n = entry->read(buffer, size);
          if (!n) return std::unexpected(zip_error_to_engine_error(n.error()));
          return *n;
        };
        const PatchSink write = [&](std::string_view bytes) { return writer.stream(bytes); };
        if (auto r = stream_patch_worksheet(read, write, it->second); !r) {
          return std::unexpected(std::move(r.error()));
        }
        if (auto r = writer.end_stream(); !r) return std::unexpected(std::move(r.error()));
        continue;
      }
      auto stored_name = archive->entry_name(i);
      if (auto r = writer.copy_raw(*archive, i, stored_name.value_or(name)); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    for (const auto& e : command.additions) {
      auto content = read_content(e.content_path);
      if (!content) return std::unexpected(std::move(content.error()));
      if (auto r = writer.add(e.name, *content); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto r = writer.finish(); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = temp->sync(); !r && !ignorable_flush_error(r.error().code)) {
    return std::unexpected(file_error(r.error()));
  }
  // Someone else's change made during the save is not overwritten either.
  if (identity_of_path(*target) != target_identity) {
    return std::unexpected(EngineError::io(std::string(kChangedOnDiskMessage)));
  }
  if (auto r = temp->replace_target(); !r) return std::unexpected(file_error(r.error()));
  if (auto r = pelto::files::sync_dir(fs::path(*target).parent_path());
      !r && !ignorable_flush_error(r.error().code)) {
    return std::unexpected(file_error(r.error()));
  }
  if (const auto now = identity_of_path(*target)) {
    for (auto* session : readers) session->disk_identity = *now;
  }

  auto written = Archive::open(*target);
  if (!written) return std::unexpected(zip_error_to_engine_error(written.error()));
  auto after = list_manifest_entries(*written);
  if (!after) return std::unexpected(std::move(after.error()));
  result.after_entries = std::move(*after);
  return result;
}

}  // namespace xlsx_engine
