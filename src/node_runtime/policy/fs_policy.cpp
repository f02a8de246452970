#include "node_runtime/policy/fs_policy.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/async/blocking_check.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"
#include "common/json/json.hpp"
#include "node_runtime/platform/node_platform.hpp"
#include "node_runtime/policy/fs_text.hpp"

namespace pelto::node_runtime::policy {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 18> kSensitiveNames = {
    ".ssh",
    ".gnupg",
    ".aws",
    ".kube",
    ".npmrc",
    ".netrc",
    ".docker",
    ".env",
    ".env.local",
    ".env.production",
    "id_rsa",
    "id_ed25519",
    "id_dsa",
    "known_hosts",
    "credentials.json",
    "service-account.json",
    "secrets.json",
    "token.json",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kSensitivePairs = {{
    {".config", "gcloud"},
    {".git", "config"},
}};

constexpr std::array<std::string_view, 3> kDefaultFolderNames = {"Desktop", "Documents",
                                                                 "Downloads"};

NodeError os_error(int err) { return NodeError::io(std::error_code(err, std::generic_category())); }

// Components without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

bool readable(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

NodeResult<fs::path> real_path(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(os_error(errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

NodeError dots_below_missing(const fs::path& path) {
  return NodeError::validation_failed(
      "Path contains '.' or '..' below a folder that does not exist: " + path_text(path));
}

// URL parsers for the web take spaces and non-ASCII letters in a file URL and
// encode them; RFC 3986 parsing refuses them, so they are encoded first.
std::string encode_loose_url(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool loose = c >= 0x80 || c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' ||
                       c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}';
    if (loose) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string join_roots(const PathList& roots) {
  std::string out;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i) out += ", ";
    out += path_text(roots[i]);
  }
  return out;
}

// Steps shared by the read and the write check; nullopt means "outside every root".
NodeResult<std::optional<fs::path>> check_common(std::string_view text, const PathList& roots,
                                                 fs::path& canonical) {
  auto path = file_url_to_path(text);
  if (!path) return std::unexpected(path.error());
  if (path->native().find('\0') != std::string::npos) {
    return std::unexpected(
        NodeError::validation_failed("Path contains a NUL byte: " + lossy_utf8(text)));
  }
  auto canon = canonicalize_lenient(*path);
  if (!canon) return std::unexpected(canon.error());
  canonical = std::move(*canon);
  if (is_sensitive_path(canonical)) {
    return std::unexpected(
        NodeError::permission_denied("Access to sensitive path blocked: " + lossy_utf8(text)));
  }
  for (const auto& root : roots) {
    if (root.empty()) continue;
    if (path_starts_with(canonical, root)) return std::optional<fs::path>(canonical);
  }
  return std::optional<fs::path>();
}

}  // namespace

FsPolicyState::FsPolicyState(fs::path policy_file, std::vector<std::string> configured_dirs,
                             PathList allowed_dirs)
    : policy_file_(std::move(policy_file)),
      configured_dirs_(std::move(configured_dirs)),
      allowed_dirs_(std::make_shared<const PathList>(std::move(allowed_dirs))),
      workspace_read_paths_(std::make_shared<const PathList>()) {}

std::shared_ptr<FsPolicyState> FsPolicyState::from_allowed_dirs(PathList allowed_dirs) {
  return std::make_shared<FsPolicyState>(fs::path(), std::vector<std::string>(),
                                         std::move(allowed_dirs));
}

void FsPolicyState::set_allowed_dirs(PathList dirs) {
  allowed_dirs_.store(std::make_shared<const PathList>(std::move(dirs)));
}

void FsPolicyState::set_workspace_read_paths(PathList dirs) {
  workspace_read_paths_.store(std::make_shared<const PathList>(std::move(dirs)));
}

PathListPtr fs_read_roots(const FsPolicyState& state) {
  PathListPtr allowed = state.allowed_dirs();
  PathListPtr workspace = state.workspace_read_paths();
  if (workspace->empty()) return allowed;
  if (allowed->empty()) return workspace;
  auto merged = std::make_shared<PathList>();
  merged->reserve(allowed->size() + workspace->size());
  merged->insert(merged->end(), allowed->begin(), allowed->end());
  for (const auto& p : *workspace) {
    bool present = false;
    for (const auto& q : *merged) {
      if (q == p) {
        present = true;
        break;
      }
    }
    if (!present) merged->push_back(p);
  }
  return merged;
}

PathListPtr fs_write_roots(const FsPolicyState& state) { return state.allowed_dirs(); }

NodeResult<fs::path> file_url_to_path(std::string_view text) {
  const std::string_view trimmed = pelto::encoding::trim_unicode_white_space(text);
  if (trimmed.size() >= 5 && pelto::encoding::ascii_lower(trimmed.substr(0, 5)) == "file:") {
    const std::string encoded = encode_loose_url(trimmed);
    auto parsed = boost::urls::parse_uri(encoded);
    if (!parsed) {
      return std::unexpected(NodeError::validation_failed("Invalid file URL '" + lossy_utf8(text) +
                                                          "': " + parsed.error().message()));
    }
    const auto& url = *parsed;
    const std::string host = pelto::encoding::ascii_lower(url.host());
    const std::string decoded = url.path();
    if ((url.has_authority() && !host.empty() && host != "localhost") || decoded.empty() ||
        decoded.front() != '/') {
      return std::unexpected(
          NodeError::validation_failed("Invalid local file URL: " + lossy_utf8(text)));
    }
    return fs::path(decoded);
  }
  return fs::path(std::string(text));
}

NodeResult<fs::path> canonicalize_lenient(const fs::path& path) {
  pelto::async::check_may_block("canonicalize_lenient");
  if (readable(path)) return real_path(path);
  const auto parts = components(path);
  // The deepest ancestor that exists is resolved; the missing rest is appended
  // as written, which is sound only without "." and "..".
  std::size_t keep = parts.empty() ? 0 : parts.size() - 1;
  fs::path base;
  for (; keep > 0; --keep) {
    fs::path prefix;
    for (std::size_t i = 0; i < keep; ++i) prefix /= parts[i];
    if (readable(prefix)) {
      auto resolved = real_path(prefix);
      if (!resolved) return resolved;
      base = std::move(*resolved);
      break;
    }
  }
  for (std::size_t i = keep; i < parts.size(); ++i) {
    if (parts[i] == "." || parts[i] == "..") return std::unexpected(dots_below_missing(path));
  }
  if (keep == 0) return path;
  for (std::size_t i = keep; i < parts.size(); ++i) base /= parts[i];
  return base;
}

bool is_sensitive_path(const fs::path& path) {
  std::vector<std::string> names;
  for (const auto& c : path) {
    const std::string& s = c.native();
    if (s.empty() || s == "." || s == ".." || c == path.root_directory() || c == path.root_name())
      continue;
    if (!pelto::encoding::is_valid_utf8(s)) continue;
    names.push_back(s);
  }
  for (const auto& n : names) {
    for (const auto sensitive : kSensitiveNames) {
      if (n == sensitive) return true;
    }
  }
  for (const auto& [first, second] : kSensitivePairs) {
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      if (names[i] == first && names[i + 1] == second) return true;
    }
  }
  return false;
}

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  const auto a = components(path);
  const auto b = components(prefix);
  if (b.size() > a.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool path_equals(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

NodeResult<fs::path> check_read_access(std::string_view text, const PathList& roots) {
  fs::path canonical;
  auto inside = check_common(text, roots, canonical);
  if (!inside) return std::unexpected(inside.error());
  if (*inside) return std::move(**inside);
  return std::unexpected(
      NodeError::permission_denied("Read access denied outside allowed directories (" +
                                   join_roots(roots) + "): " + lossy_utf8(text)));
}

NodeResult<fs::path> check_write_access(std::string_view text, const PathList& roots) {
  fs::path canonical;
  auto inside = check_common(text, roots, canonical);
  if (!inside) return std::unexpected(inside.error());
  if (*inside) return std::move(**inside);
  if (auto tmp = canonicalize_lenient(user_temp_dir()); tmp && path_starts_with(canonical, *tmp)) {
    return canonical;
  }
  return std::unexpected(
      NodeError::permission_denied("Write access denied outside allowed directories (" +
                                   join_roots(roots) + ", $TMPDIR): " + lossy_utf8(text)));
}

fs::path user_temp_dir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return fs::path(tmp);
  return fs::path("/tmp");
}

std::vector<std::string> default_allowed_dirs() {
  std::vector<std::string> out;
  const auto home = platform::home_directory();
  for (const auto name : kDefaultFolderNames) {
    if (home) {
      out.push_back(path_text(*home / name));
    } else {
      out.push_back("~/" + std::string(name));
    }
  }
  return out;
}

PathList expand_home_paths(const std::vector<std::string>& texts) {
  PathList out;
  out.reserve(texts.size());
  const auto home = platform::home_directory();
  for (const auto& text : texts) {
    fs::path p;
    if (home && text == "~") {
      p = *home;
    } else if (home && text.starts_with("~/")) {
      p = *home / text.substr(2);
    } else {
      p = fs::path(text);
    }
    auto canon = canonicalize_lenient(p);
    out.push_back(canon ? std::move(*canon) : std::move(p));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> read_fs_policy_config(const fs::path& file) {
  // The file holds a short list of folders; anything this large is not ours.
  constexpr std::size_t kMaxPolicyBytes = 4 * 1024 * 1024;
  auto bytes = pelto::files::read_bounded(file, kMaxPolicyBytes);
  if (!bytes) return std::unexpected(bytes.error().message);
  auto value = pelto::json::parse(*bytes);
  if (!value) return std::unexpected(value.error().message);
  struct Config {
    std::vector<std::string> allowed_dirs;
  };
  static const std::array<pelto::json::Field<Config>, 1> fields = {
      pelto::json::field("allowed_dirs", &Config::allowed_dirs),
  };
  auto config = pelto::json::read_record(*value, "struct FsPolicyConfig", fields);
  if (!config) return std::unexpected(config.error().message);
  return std::move(config->allowed_dirs);
}

NodeResult<> write_fs_policy_config(const fs::path& file,
                                    const std::vector<std::string>& allowed_dirs) {
  nlohmann::ordered_json doc;
  doc["allowed_dirs"] = allowed_dirs;
  if (auto made = pelto::files::ensure_dir(file.parent_path(), pelto::files::kPrivateDirMode);
      !made) {
    return std::unexpected(NodeError::io(made.error().reason()));
  }
  auto written = pelto::files::write_atomic(file, pelto::json::dump_pretty(doc),
                                            pelto::files::kPrivateFileMode);
  if (!written) return std::unexpected(NodeError::io(written.error().message));
  return {};
}

std::shared_ptr<FsPolicyState> load_fs_policy_state(const fs::path& file) {
  auto configured = read_fs_policy_config(file);
  std::vector<std::string> texts = configured ? std::move(*configured) : default_allowed_dirs();
  PathList allowed = expand_home_paths(texts);
  return std::make_shared<FsPolicyState>(file, std::move(texts), std::move(allowed));
}

}  // namespace pelto::node_runtime::policy
