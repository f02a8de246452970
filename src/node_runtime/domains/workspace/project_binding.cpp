#include "node_runtime/domains/workspace/project_binding.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"

namespace pelto::node_runtime::workspace {

namespace fs = std::filesystem;
namespace json = pelto::json;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxIdentifierBytes = 2048;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

NodeError io_error(const files::FileError& e) { return NodeError::io(e.reason()); }

}  // namespace

std::expected<std::string, int> read_text_file(const fs::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

namespace {

const std::array<json::Field<ProjectScope>, 4>& scope_fields() {
  static const std::array<json::Field<ProjectScope>, 4> kFields = {
      json::field("tenantId", &ProjectScope::tenant_id),
      json::field("userId", &ProjectScope::user_id),
      json::field("projectId", &ProjectScope::project_id),
      json::field("nodeId", &ProjectScope::node_id),
  };
  return kFields;
}

json::Result<ProjectRoot> read_root(const json::Value& v) {
  static const std::array<json::Field<ProjectRoot>, 4> kFields = {
      json::field("rootId", &ProjectRoot::root_id),
      json::field("name", &ProjectRoot::name),
      json::field("path", &ProjectRoot::path),
      json::field("order", &ProjectRoot::order),
  };
  return json::read_record(v, "struct ProjectRoot", kFields);
}

}  // namespace

NodeResult<> check_workspace_identifier(std::string_view text) {
  const auto invalid = [] {
    return std::unexpected(NodeError::validation_failed("Invalid workspace identifier"));
  };
  if (text.empty() || text.size() > kMaxIdentifierBytes) return invalid();
  bool all_space = true;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t n = encoding::decode_utf8_at(text, i, c);
    if (n == 0) {
      // A byte that is no UTF-8 is no control character and no white space.
      all_space = false;
      ++i;
      continue;
    }
    if (is_control(c)) return invalid();
    if (!encoding::is_unicode_white_space(c)) all_space = false;
    i += n;
  }
  if (all_space) return invalid();
  return {};
}

NodeResult<std::string> project_scope_key(const ProjectScope& scope) {
  for (const auto* id : {&scope.tenant_id, &scope.user_id, &scope.project_id, &scope.node_id}) {
    if (auto r = check_workspace_identifier(*id); !r) return std::unexpected(r.error());
  }
  std::string text = "{";
  const std::array<std::pair<std::string_view, const std::string*>, 4> members = {{
      {"tenantId", &scope.tenant_id},
      {"userId", &scope.user_id},
      {"projectId", &scope.project_id},
      {"nodeId", &scope.node_id},
  }};
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) text += ',';
    json::append_string(text, members[i].first);
    text += ':';
    json::append_string(text, *members[i].second);
  }
  text += '}';
  return encoding::sha256_hex(text);
}

json::Result<ProjectScope> read_project_scope(const json::Value& v) {
  return json::read_record(v, "struct ProjectScope", scope_fields());
}

json::Result<OutputLocation> read_output_location(const json::Value& v) {
  static const std::array<json::Field<OutputLocation>, 2> kFields = {
      json::field("rootId", &OutputLocation::root_id),
      json::field("relativePath", &OutputLocation::relative_path),
  };
  return json::read_record(v, "struct OutputLocation", kFields);
}

json::Result<ProjectBinding> read_project_binding(const json::Value& v) {
  static const std::array<json::Field<ProjectBinding>, 4> kFields = {
      json::field("scope", &ProjectBinding::scope, read_project_scope),
      json::field("revision", &ProjectBinding::revision),
      json::field("roots", &ProjectBinding::roots, json::array_of(read_root)),
      json::field("outputLocation", &ProjectBinding::output_location,
                  json::or_null(read_output_location))
          .defaulted(),
  };
  return json::read_record(v, "struct ProjectBinding", kFields);
}

OJson scope_json(const ProjectScope& scope) {
  OJson j = OJson::object();
  j["tenantId"] = scope.tenant_id;
  j["userId"] = scope.user_id;
  j["projectId"] = scope.project_id;
  j["nodeId"] = scope.node_id;
  return j;
}

OJson root_json(const ProjectRoot& root) {
  OJson j = OJson::object();
  j["rootId"] = root.root_id;
  j["name"] = root.name;
  j["path"] = root.path;
  j["order"] = root.order;
  return j;
}

OJson output_location_json(const std::optional<OutputLocation>& location) {
  if (!location) return nullptr;
  OJson j = OJson::object();
  j["rootId"] = location->root_id;
  j["relativePath"] = location->relative_path;
  return j;
}

OJson binding_json(const ProjectBinding& binding) {
  OJson j = OJson::object();
  j["scope"] = scope_json(binding.scope);
  j["revision"] = binding.revision;
  OJson roots = OJson::array();
  for (const auto& r : binding.roots) roots.push_back(root_json(r));
  j["roots"] = std::move(roots);
  j["outputLocation"] = output_location_json(binding.output_location);
  return j;
}

std::string binding_file_text(const ProjectBinding& binding) {
  return json::dump_pretty(binding_json(binding), 2);
}

NodeResult<std::optional<ProjectBinding>> load_project_binding(const fs::path& projects_dir,
                                                               const ProjectScope& scope) {
  auto key = project_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  const auto file = projects_dir / (*key + ".json");
  auto text = read_text_file(file);
  if (!text) {
    if (text.error() == ENOENT) return std::nullopt;
    return std::unexpected(NodeError::io(std::error_code(text.error(), std::generic_category())));
  }
  auto value = json::parse(*text);
  if (!value) return std::unexpected(NodeError::serialization(value.error()));
  auto binding = read_project_binding(*value);
  if (!binding) return std::unexpected(NodeError::serialization(binding.error()));
  if (binding->scope != scope) {
    return std::unexpected(NodeError::validation_failed("Workspace binding identity mismatch"));
  }
  return std::optional<ProjectBinding>(std::move(*binding));
}

NodeResult<> store_project_binding(const fs::path& projects_dir, std::string_view key,
                                   const ProjectBinding& binding) {
  if (auto r = files::ensure_dir(projects_dir, files::kPrivateDirMode); !r) {
    return std::unexpected(io_error(r.error()));
  }
  auto written = files::write_atomic(projects_dir / (std::string(key) + ".json"),
                                     binding_file_text(binding), 0600);
  if (!written) return std::unexpected(io_error(written.error()));
  return {};
}

NodeResult<> delete_project_binding(const fs::path& projects_dir, const ProjectScope& scope) {
  auto key = project_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  std::error_code ec;
  if (!fs::remove(projects_dir / (*key + ".json"), ec)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(NodeError::io(ec));
  }
  return {};
}

bool project_binding_eq(const ProjectBinding& a, const ProjectBinding& b) {
  return a.revision == b.revision && a.scope == b.scope && a.roots == b.roots &&
         a.output_location == b.output_location;
}

std::optional<OutputLocation> normalize_output_location(std::optional<OutputLocation> location) {
  if (location)
    std::replace(location->relative_path.begin(), location->relative_path.end(), '\\', '/');
  return location;
}

NodeResult<> grant_workspace_fs_scope(AppHandle& app, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (auto r = app.allow_pages_directory(path); !r) {
      return std::unexpected(NodeError::permission_denied(
          "Failed to grant desktop workspace access for '" + path + "': " + r.error()));
    }
  }
  return {};
}

}  // namespace pelto::node_runtime::workspace
