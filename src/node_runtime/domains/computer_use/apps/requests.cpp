#include "node_runtime/domains/computer_use/apps/requests.hpp"

#include <fmt/format.h>

#include <array>

#include "common/json/json.hpp"

namespace pelto::node_runtime::computer_use {

namespace json = pelto::json;

namespace {

template <class T>
json::Field<T> text_field(std::string_view name, std::optional<std::string> T::* member) {
  return json::Field<T>{
      name,
      [name, member](const json::Value& v, T& out) -> json::Result<void> {
        if (v.is_null()) return {};
        if (!v.is_string()) {
          return std::unexpected(json::custom_error(fmt::format("{} must be a string", name)));
        }
        out.*member = v.text;
        return {};
      }}
      .defaulted();
}

template <class T>
json::Field<T> millis_field(std::string_view name, std::uint64_t T::* member) {
  return json::Field<T>{name,
                        [name, member](const json::Value& v, T& out) -> json::Result<void> {
                          if (v.is_null()) return {};
                          if (v.kind != json::Value::Kind::Unsigned) {
                            return std::unexpected(json::custom_error(
                                fmt::format("{} must be a non-negative integer", name)));
                          }
                          out.*member = v.unsigned_number;
                          return {};
                        }}
      .defaulted();
}

template <class T>
json::Field<T> flag_field(std::string_view name, bool T::* member) {
  return json::Field<T>{
      name,
      [name, member](const json::Value& v, T& out) -> json::Result<void> {
        if (v.is_null()) return {};
        if (v.kind != json::Value::Kind::Bool) {
          return std::unexpected(json::custom_error(fmt::format("{} must be a boolean", name)));
        }
        out.*member = v.boolean;
        return {};
      }}
      .defaulted();
}

template <class T, std::size_t N>
NodeResult<T> read_params(const MethodParams& params, std::string_view action,
                          std::string_view record, const std::array<json::Field<T>, N>& fields) {
  return params.record<T>(action, [&](const json::Value& written) {
    return json::read_record(written, record, fields);
  });
}

}  // namespace

NodeResult<WaitForAppRequest> read_wait_for_app_request(const MethodParams& params) {
  using R = WaitForAppRequest;
  static const std::array<json::Field<R>, 5> fields = {
      text_field("app", &R::app), text_field("bundleId", &R::bundle_id),
      text_field("executablePath", &R::executable_path), millis_field("timeoutMs", &R::timeout_ms),
      flag_field("requireFrontmost", &R::require_frontmost)};
  return read_params(params, "wait_for_app", "struct WaitForAppRequest", fields);
}

NodeResult<WaitForWindowRequest> read_wait_for_window_request(const MethodParams& params) {
  using R = WaitForWindowRequest;
  static const std::array<json::Field<R>, 6> fields = {
      text_field("windowTitle", &R::window_title),
      text_field("windowId", &R::window_id),
      text_field("app", &R::app),
      text_field("bundleId", &R::bundle_id),
      text_field("executablePath", &R::executable_path),
      millis_field("timeoutMs", &R::timeout_ms)};
  return read_params(params, "wait_for_window", "struct WaitForWindowRequest", fields);
}

NodeResult<LaunchRequest> read_launch_request(const MethodParams& params) {
  using R = LaunchRequest;
  static const std::array<json::Field<R>, 5> fields = {
      text_field("app", &R::app), text_field("bundleId", &R::bundle_id),
      text_field("executablePath", &R::executable_path), millis_field("wait_ms", &R::wait_ms),
      flag_field("activate", &R::activate)};
  return read_params(params, "launch_app", "struct LaunchRequest", fields);
}

}  // namespace pelto::node_runtime::computer_use
