#pragma once
// Tolerant lookup of a source path that does not exist as written: the one
// entry of its folder whose name differs only in spacing, case or Unicode
// composition, or an error that lists the closest names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "node_runtime/policy/fs_open.hpp"
#include "node_runtime/policy/fs_policy.hpp"

namespace pelto::node_runtime::filesystem {

struct ResolvedSource {
  std::filesystem::path path;
  std::optional<std::string> note;  // present only when a differently written name matched
};

// NFC, Unicode white space removed, full lower-case mapping.
std::string name_key(std::string_view name);

// Looks the path up beneath the root among `roots` that admits it (see policy::locate), so the
// folder
// scanned for near names is the one the check saw.
NodeResult<ResolvedSource> resolve_source_path(const std::filesystem::path& canonical,
                                               const policy::PathList& roots, policy::Admit admit);

// How a path the resolver chose is checked again before an operation uses it.
enum class SourceCheck { Read, Delete };

// resolve_source_path, then, when a different name was chosen, the same policy
// check the caller's own path passed (its canonical result is the path used),
// so a near miss can never reach a sensitive or outside entry.
NodeResult<ResolvedSource> resolve_checked_source(const std::filesystem::path& canonical,
                                                  const policy::PathList& roots, SourceCheck check);

}  // namespace pelto::node_runtime::filesystem
