#include "app/router/command_args.hpp"

namespace pelto::app::router {
namespace {

namespace json = pelto::json;

json::Result<void> check_record(const ArgSpec& spec, const json::Value& v) {
  if (spec.check) return spec.check(v);
  if (v.is_object() || v.is_array()) return {};
  return std::unexpected(json::invalid_type(v, spec.record));
}

json::Result<void> check_value(const ArgSpec& spec, const json::Value& v) {
  switch (spec.kind) {
    case ArgKind::Text: {
      auto r = json::read_string(v);
      if (!r) return std::unexpected(r.error());
      return {};
    }
    case ArgKind::Integer: {
      auto r = json::read_u64(v);
      if (!r) return std::unexpected(r.error());
      return {};
    }
    case ArgKind::Boolean: {
      auto r = json::read_bool(v);
      if (!r) return std::unexpected(r.error());
      return {};
    }
    case ArgKind::TextList:
    case ArgKind::RecordList: {
      if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
      for (const auto& item : v.items) {
        if (spec.kind == ArgKind::TextList) {
          auto r = json::read_string(item);
          if (!r) return std::unexpected(r.error());
        } else if (auto r = check_record(spec, item); !r) {
          return r;
        }
      }
      return {};
    }
    case ArgKind::Record:
      return check_record(spec, v);
    case ArgKind::Any:
      return {};
  }
  return {};
}

}  // namespace

const json::Value* Args::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v ? &*v : nullptr;
  }
  return nullptr;
}

std::string Args::text(std::string_view key) const {
  const auto* v = find(key);
  return v && v->is_string() ? v->text : std::string();
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const auto* v = find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->text;
}

std::uint64_t Args::integer(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return 0;
  return json::read_u64(*v).value_or(0);
}

std::optional<bool> Args::boolean(std::string_view key) const {
  const auto* v = find(key);
  if (!v || v->kind != json::Value::Kind::Bool) return std::nullopt;
  return v->boolean;
}

std::vector<std::string> Args::text_list(std::string_view key) const {
  std::vector<std::string> out;
  if (const auto* v = find(key)) {
    for (const auto& item : v->items) out.push_back(item.text);
  }
  return out;
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_detail(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

framework::Result<Args> read_args(std::string_view command, std::span<const ArgSpec> specs,
                                  const framework::InvokeBody& body) {
  Args args;
  const auto* object = std::get_if<json::Value>(&body);
  for (const auto& spec : specs) {
    if (!object)
      return std::unexpected(
          argument_error(command, spec.key, bytes_payload_detail(command, spec.key)));
    const json::Value* v = object->is_object() ? object->find(spec.key) : nullptr;
    if (!v || (v->is_null() && spec.optional)) {
      if (!spec.optional)
        return std::unexpected(
            argument_error(command, spec.key, missing_key_detail(command, spec.key)));
      args.add(spec.key, std::nullopt);
      continue;
    }
    if (auto r = check_value(spec, *v); !r)
      return std::unexpected(argument_error(command, spec.key, r.error().message));
    args.add(spec.key, *v);
  }
  return args;
}

}  // namespace pelto::app::router
