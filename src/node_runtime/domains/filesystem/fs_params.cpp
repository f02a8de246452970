#include "node_runtime/domains/filesystem/fs_params.hpp"

#include <sys/stat.h>

namespace pelto::node_runtime::filesystem {

namespace {

const nlohmann::json* member(const nlohmann::json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

}  // namespace

NodeResult<std::string> require_str_param(const nlohmann::json& params, std::string_view name) {
  if (auto s = str_param(params, name)) return std::move(*s);
  return std::unexpected(
      NodeError::validation_failed("Missing '" + std::string(name) + "' parameter"));
}

std::optional<std::string> str_param(const nlohmann::json& params, std::string_view name) {
  const auto* v = member(params, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool bool_param(const nlohmann::json& params, std::string_view name, bool fallback) {
  const auto* v = member(params, name);
  if (v == nullptr || !v->is_boolean()) return fallback;
  return v->get<bool>();
}

std::optional<std::uint64_t> count_param(const nlohmann::json& params, std::string_view name) {
  const auto* v = member(params, name);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto signed_value = v->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

std::uint64_t count_param(const nlohmann::json& params, std::string_view name,
                          std::uint64_t fallback) {
  return count_param(params, name).value_or(fallback);
}

std::vector<std::string> str_list_param(const nlohmann::json& params, std::string_view name) {
  std::vector<std::string> out;
  const auto* v = member(params, name);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string describe_param(const nlohmann::json& params, std::string_view name) {
  return str_param(params, name).value_or("?");
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace pelto::node_runtime::filesystem
