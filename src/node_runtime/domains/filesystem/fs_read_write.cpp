#include "node_runtime/domains/filesystem/fs_read_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/async/task.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/files/dir.hpp"
#include "common/files/files.hpp"
#include "node_runtime/domains/filesystem/fs_mutate.hpp"
#include "node_runtime/domains/filesystem/fs_params.hpp"
#include "node_runtime/domains/filesystem/source_resolver.hpp"
#include "node_runtime/policy/fs_open.hpp"
#include "node_runtime/policy/fs_text.hpp"
#include "node_runtime/policy/transfer_source.hpp"

namespace pelto::node_runtime::filesystem {

namespace fs = std::filesystem;

namespace {

NodeError errno_error(int err) {
  return NodeError::io(std::error_code(err, std::generic_category()));
}

CommandResult write_result(const WriteRequest& request, const Located& target) {
  auto st = target.parent.stat_entry(target.name);
  if (!st) return std::unexpected(file_error(st.error()));
  nlohmann::json out;
  out["path"] = path_text(request.target);
  out["size"] = static_cast<std::uint64_t>(st->st_size);
  out["written"] = true;
  if (request.return_checksum) out["sha256"] = pelto::encoding::sha256_hex(request.content);
  return out;
}

// In place: the file may be a FIFO or carry other links, which open_for_write refuses.
CommandResult append_to_target(const WriteRequest& request, const Located& target,
                               pelto::files::Env& env) {
  const int flags = O_WRONLY | O_APPEND | O_CREAT | (request.overwrite ? 0 : O_EXCL);
  auto fd = pelto::files::open_for_write(target.parent, target.name, flags, 0666,
                                         /*in_place=*/true, env);
  if (!fd) return std::unexpected(file_error(fd.error()));
  if (const int err = pelto::files::write_fully(fd->get(), request.content, env); err != 0) {
    return std::unexpected(errno_error(err));
  }
  if (env.close(fd->release()) != 0) return std::unexpected(errno_error(errno));
  return write_result(request, target);
}

// The folder the target goes in, beneath its root; made when missing and allowed to be.
NodeResult<Located> target_folder(const WriteRequest& request, const PathList& roots) {
  auto located = locate(request.target, roots, Admit::Write);
  if (located) return located;
  const fs::path parent = request.target.parent_path();
  if (parent.empty() || path_exists(parent)) return located;
  if (!request.create_parents) {
    return std::unexpected(
        NodeError::validation_failed("Parent directory does not exist: " + path_text(parent)));
  }
  return locate(request.target, roots, Admit::Write, /*create_parents=*/true);
}

}  // namespace

CommandResult read_file_blocking(const ReadRequest& request, const PathList& roots) {
  auto resolved = resolve_checked_source(request.canonical, roots, SourceCheck::Read);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& path = resolved->path;
  auto located = locate(path, roots, Admit::Read);
  if (!located) return std::unexpected(located.error());
  // The entry itself, never a link: the checked path has none, so one now was swapped in.
  auto entry = located->parent.stat_entry(located->name);
  if (!entry) return std::unexpected(file_error(entry.error()));
  if (S_ISLNK(entry->st_mode)) {
    return std::unexpected(
        file_error({ELOOP, "open " + path.string() + ": a symbolic link is on the path"}));
  }
  const std::uint64_t size = entry->st_size < 0 ? 0 : static_cast<std::uint64_t>(entry->st_size);
  if (request.offset > size) {
    return std::unexpected(
        NodeError::validation_failed("offset " + std::to_string(request.offset) +
                                     " is past EOF (file size = " + std::to_string(size) + ")"));
  }
  const std::uint64_t rest = size - request.offset;
  const std::uint64_t n = request.length && *request.length <= rest ? *request.length : rest;
  const std::uint64_t limit = std::min(request.max_bytes, kReadHardCap);
  if (n > limit) {
    return std::unexpected(NodeError::validation_failed(
        "Requested " + std::to_string(n) + " bytes exceeds limit " + std::to_string(limit) +
        " bytes (use offset/length to stream)"));
  }
  std::string bytes;
  if (n > 0) {
    auto fd = pelto::files::open_regular_beneath(located->parent, located->name);
    if (!fd) return std::unexpected(file_error(fd.error()));
    struct stat opened{};
    if (::fstat(fd->get(), &opened) != 0) return std::unexpected(errno_error(errno));
    // What was measured must be what is read.
    if (opened.st_dev != entry->st_dev || opened.st_ino != entry->st_ino) {
      return std::unexpected(NodeError::io("File changed while it was read: " + path_text(path)));
    }
    bytes.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r =
          ::pread(fd->get(), bytes.data() + got, n - got, static_cast<off_t>(request.offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_error(errno));
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
  }
  nlohmann::json out;
  out["path"] = path_text(path);
  out["size"] = size;
  out["offset"] = request.offset;
  out["bytesRead"] = static_cast<std::uint64_t>(bytes.size());
  if (request.base64) {
    out["encoding"] = "base64";
    out["content"] = pelto::encoding::base64_encode(bytes);
  } else {
    if (!pelto::encoding::is_valid_utf8(bytes)) {
      return std::unexpected(NodeError::validation_failed(
          "File is not valid UTF-8 text. Use encoding='base64' to read binary files: " +
          path_text(path)));
    }
    out["encoding"] = "utf8";
    out["content"] = std::move(bytes);
  }
  if (resolved->note) out["resolvedPathNote"] = *resolved->note;
  return out;
}

CommandResult write_file_blocking(const WriteRequest& request, const PathList& roots,
                                  pelto::files::Env& env) {
  const fs::path& target = request.target;
  if (target.filename().empty())
    return std::unexpected(NodeError::validation_failed("Invalid path: " + path_text(target)));
  auto folder = target_folder(request, roots);
  if (!folder) return std::unexpected(folder.error());
  const Located& located = *folder;
  auto existing = located.parent.stat_entry(located.name);
  if (!request.overwrite && existing) {
    return std::unexpected(
        NodeError::validation_failed("Target file already exists: " + path_text(target)));
  }
  if (request.append) return append_to_target(request, located, env);

  // The umask applies to a new file as it would to any; a replacement takes the original's mode.
  // The temporary is made and committed in the target's own folder, through its descriptor.
  auto temp = pelto::files::TempFile::create_in(located.parent, located.name, 0666, env,
                                                /*exact_mode=*/false);
  if (!temp) return std::unexpected(file_error(temp.error()));
  if (auto w = temp->write(request.content); !w) return std::unexpected(file_error(w.error()));
  if (existing && S_ISREG(existing->st_mode)) {
    if (auto kept = pelto::files::keep_mode_and_owner(temp->fd(), *existing, env); !kept) {
      return std::unexpected(file_error(kept.error()));
    }
  }
  if (auto synced = temp->sync(); !synced) return std::unexpected(file_error(synced.error()));
  if (auto closed = temp->close(); !closed) return std::unexpected(file_error(closed.error()));

  if (request.expected_version) {
    auto current = pelto::files::open_regular_beneath(located.parent, located.name);
    if (!current) return std::unexpected(file_error(current.error()));
    auto digest = sha256_fd(current->get());
    if (!digest) return std::unexpected(digest.error());
    if (*digest != *request.expected_version) {
      return std::unexpected(
          NodeError::validation_failed("WORKSPACE_VERSION_CONFLICT: file changed before commit"));
    }
  }

  // Without overwrite the target is linked, never renamed over, so of two racing writers
  // exactly one creates it.
  auto committed = request.overwrite ? temp->replace_target() : temp->link_as_target();
  if (!committed) return std::unexpected(file_error(committed.error()));
  return write_result(request, located);
}

namespace {

CommandResult read_work(const fs::path& path, const PathList& roots, ReadParams params) {
  ReadRequest request;
  request.canonical = path;
  request.base64 = params.base64;
  request.max_bytes = params.max_bytes;
  request.offset = params.offset;
  request.length = params.length;
  return read_file_blocking(request, roots);
}

CommandResult write_work(const fs::path& path, const PathList& roots, WriteParams params) {
  if (params.preflight_only) {
    nlohmann::json out;
    out["ok"] = true;
    out["path"] = path_text(path);
    out["canonicalPath"] = path_text(path);
    out["preflightOnly"] = true;
    return out;
  }
  WriteRequest request;
  if (params.content_base64) {
    auto decoded = pelto::encoding::base64_decode(*params.content_base64);
    if (!decoded) {
      return std::unexpected(
          NodeError::validation_failed("Invalid contentBase64 base64: " + decoded.error().message));
    }
    request.content = std::move(*decoded);
  } else {
    if (!params.content) {
      return std::unexpected(NodeError::validation_failed("Missing 'content' parameter"));
    }
    const std::string encoding = pelto::encoding::ascii_lower(params.encoding);
    if (encoding == "utf8" || encoding == "utf-8" || encoding == "text") {
      request.content = std::move(*params.content);
    } else if (encoding == "base64") {
      auto decoded = pelto::encoding::base64_decode(*params.content);
      if (!decoded) {
        return std::unexpected(
            NodeError::validation_failed("Invalid content base64: " + decoded.error().message));
      }
      request.content = std::move(*decoded);
    } else {
      return std::unexpected(NodeError::validation_failed("Unsupported fs.write encoding '" +
                                                          encoding + "'; use 'utf8' or 'base64'"));
    }
  }
  request.append = params.append;
  request.overwrite = params.overwrite;
  request.expected_version = std::move(params.expected_version);
  request.create_parents = params.create_parents;
  request.return_checksum = params.return_checksum;
  if (request.content.size() > kWriteLimit) {
    return std::unexpected(NodeError::validation_failed(
        "Content size " + std::to_string(request.content.size()) + " bytes exceeds write limit " +
        std::to_string(kWriteLimit) + " bytes"));
  }
  request.target = path;
  return write_file_blocking(request, roots);
}

}  // namespace

NodeResult<ReadParams> parse_read(const MethodParams& params) {
  auto path = params.required_text("path");
  if (!path) return std::unexpected(path.error());
  ReadParams out;
  out.path = std::move(*path);
  out.base64 = params.text("encoding").value_or("utf8") == "base64";
  out.max_bytes = params.count("maxBytes", kDefaultReadMaxBytes);
  out.offset = params.count("offset", 0);
  out.length = params.count("length");
  return out;
}

NodeResult<WriteParams> parse_write(const MethodParams& params) {
  auto path = params.required_text("path");
  if (!path) return std::unexpected(path.error());
  WriteParams out;
  out.path = std::move(*path);
  out.preflight_only = params.flag("preflightOnly", false);
  out.content_base64 = params.text("contentBase64");
  out.content = params.text("content");
  out.encoding = params.text("encoding").value_or("utf8");
  out.append = params.flag("append", false);
  out.overwrite = params.flag("overwrite", true);
  out.expected_version = params.text("expectedVersion");
  out.create_parents = params.flag("createParents", true);
  out.return_checksum = params.flag("returnChecksum", false);
  return out;
}

FsOperation<ReadParams>& fs_read = run_on_checked_path<ReadParams, kReadAccess, read_work>;
FsOperation<WriteParams>& fs_write = run_on_checked_path<WriteParams, kWriteAccess, write_work>;

}  // namespace pelto::node_runtime::filesystem
