#include "node_runtime/invoke/method_params.hpp"

#include <fmt/format.h>

#include <set>

#include "common/encoding/encoding.hpp"
#include "common/json/json.hpp"

namespace pelto::node_runtime {

const nlohmann::json* MethodParams::member(std::string_view name) const {
  if (!params_.is_object()) return nullptr;
  const auto it = params_.find(name);
  return it == params_.end() ? nullptr : &*it;
}

const nlohmann::json* MethodParams::member_in(std::string_view object,
                                              std::string_view name) const {
  const auto* outer = member(object);
  return outer ? MethodParams(*outer).member(name) : nullptr;
}

NodeResult<const nlohmann::json*> MethodParams::required(std::string_view name) const {
  if (const auto* v = member(name)) return v;
  return std::unexpected(
      NodeError::validation_failed("Missing '" + std::string(name) + "' parameter"));
}

std::optional<std::string> MethodParams::text(std::string_view name) const {
  const auto* v = member(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

NodeResult<std::string> MethodParams::required_text(std::string_view name) const {
  if (auto s = text(name)) return std::move(*s);
  return std::unexpected(
      NodeError::validation_failed("Missing '" + std::string(name) + "' parameter"));
}

std::optional<std::string> MethodParams::trimmed_text(std::string_view name) const {
  const auto* v = member(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto trimmed = pelto::encoding::trim_unicode_white_space(v->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string MethodParams::describe(std::string_view name) const { return text(name).value_or("?"); }

bool MethodParams::flag(std::string_view name, bool fallback) const {
  const auto* v = member(name);
  if (v == nullptr || !v->is_boolean()) return fallback;
  return v->get<bool>();
}

std::optional<std::uint64_t> MethodParams::count(std::string_view name) const {
  const auto* v = member(name);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto signed_value = v->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

std::uint64_t MethodParams::count(std::string_view name, std::uint64_t fallback) const {
  return count(name).value_or(fallback);
}

const nlohmann::json* MethodParams::array(std::string_view name) const {
  const auto* v = member(name);
  return v != nullptr && v->is_array() ? v : nullptr;
}

std::vector<std::string> MethodParams::texts(std::string_view name) const {
  std::vector<std::string> out;
  const auto* v = array(name);
  if (v == nullptr) return out;
  for (const auto& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::string> MethodParams::repeated_member() const {
  if (!source_ || !source_->is_object()) return std::nullopt;
  std::set<std::string_view> seen;
  for (const auto& [key, value] : source_->members) {
    if (!seen.insert(key).second) return key;
  }
  return std::nullopt;
}

NodeResult<void> MethodParams::read_written(
    std::string_view what,
    const std::function<std::optional<std::string>(const pelto::json::Value&)>& read) const {
  const auto failure = source_ ? read(*source_) : read(pelto::json::from_nlohmann(params_));
  if (!failure) return {};
  return std::unexpected(
      NodeError::validation_failed(fmt::format("{} params: {}", what, *failure)));
}

}  // namespace pelto::node_runtime
