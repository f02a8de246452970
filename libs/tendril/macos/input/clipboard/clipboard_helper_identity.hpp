#pragma once
// Finding and vetting the clipboard helper before it is trusted with the clipboard: the file
// must be the packaged "tendril-macos-helper" itself (no link, one hard link, owned by this
// user, executable, writable by nobody else, not even through an access list), and every
// directory above it up to "/" must be owned by root or this user and writable by no one else
// unless sticky. The identity it gives is compared again after the launch, so a helper
// swapped in between is caught.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tendril/core/response/error.hpp"

namespace tendril::macos {

inline constexpr std::string_view kClipboardHelperName = "tendril-macos-helper";
inline constexpr std::string_view kClipboardHelperPathVariable = "TENDRIL_MACOS_HELPER_PATH";

struct HelperDirectory {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  uid_t uid = 0;
  mode_t mode = 0;
  bool operator==(const HelperDirectory&) const = default;
};

struct HelperIdentity {
  std::string canonical_path;
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 0;
  uid_t uid = 0;
  mode_t mode = 0;
  std::vector<HelperDirectory> ancestors;  // from the parent up to "/"
  bool operator==(const HelperIdentity&) const = default;
};

// ACTION_NOT_SUPPORTED "The packaged macOS clipboard helper is missing or invalid" with the
// cause, details {"kind", "helper"} and nothing delivered.
AdapterError helper_invalid_error(std::string_view cause,
                                  std::string_view kind = "clipboard_helper_invalid");

AdapterResult<HelperIdentity> verify_helper_executable(const std::filesystem::path& path);

// Whether a named-user or named-group entry of the path's access list grants write to anyone
// but the effective user; the error is the system's text.
std::expected<bool, std::string> path_acl_allows_other_writers(std::string_view path);

// The file of the loaded image that holds this code.
std::optional<std::filesystem::path> own_image_path();

// The explicit path when one is given (final, absolute or refused), else the first candidate
// beside the executable, then beside the image, that exists.
AdapterResult<HelperIdentity> locate_clipboard_helper(
    const char* explicit_path, const std::optional<std::filesystem::path>& executable,
    const std::optional<std::filesystem::path>& image);
// The same from TENDRIL_MACOS_HELPER_PATH, this process's executable and own_image_path().
AdapterResult<HelperIdentity> locate_clipboard_helper();

}  // namespace tendril::macos
