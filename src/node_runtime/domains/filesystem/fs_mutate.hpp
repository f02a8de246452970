#pragma once
// fs.move, fs.copy, fs.delete (to the Trash) and fs.mkdir.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/files/files.hpp"
#include "node_runtime/domains/filesystem/fs_params.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "node_runtime/policy/fs_open.hpp"
#include "node_runtime/policy/fs_policy.hpp"

namespace pelto::node_runtime::filesystem {

// The write check, then a refusal of the home folder and of an allowed root itself.
NodeResult<std::filesystem::path> check_delete_allowed(std::string_view text,
                                                       const PathList& roots);

// Copies one regular file's contents and permissions to a temporary name beside the
// destination, then renames it into place, so a failure leaves the destination as it was;
// both are reached through their folders' descriptors.
NodeResult<std::uint64_t> clone_or_copy(const Located& source, const Located& destination,
                                        pelto::files::Env& env = pelto::files::Env::real());
// Merges the folder's contents into the destination folder; links are recreated as links,
// never followed, and every entry is reached through its folder's descriptor.
NodeResult<> copy_dir_recursive(const pelto::files::Dir& source,
                                const pelto::files::Dir& destination,
                                pelto::files::Env& env = pelto::files::Env::real());

// Each works on its checked paths beneath the roots that admitted them (see locate).
CommandResult move_blocking(const std::filesystem::path& from, const std::filesystem::path& to,
                            const PathList& roots);
CommandResult copy_blocking(const std::filesystem::path& from, const std::filesystem::path& to,
                            const PathList& roots, const PathList& destination_roots);
CommandResult trash_paths(const std::filesystem::path& path, const PathList& roots);
CommandResult mkdir_blocking(const std::filesystem::path& path, const PathList& roots,
                             bool recursive);

// fs.move and fs.copy: both texts are required before either path is checked.
struct TwoPathParams {
  std::string from;
  std::string to;
};
NodeResult<TwoPathParams> parse_two_paths(const MethodParams& params);

struct MkdirParams {
  std::string path;
  bool recursive = true;
};
NodeResult<MkdirParams> parse_mkdir(const MethodParams& params);

extern FsOperation<TwoPathParams>& fs_move;
extern FsOperation<TwoPathParams>& fs_copy;
extern FsOperation<PathParams>& fs_delete;
extern FsOperation<MkdirParams>& fs_mkdir;

}  // namespace pelto::node_runtime::filesystem
