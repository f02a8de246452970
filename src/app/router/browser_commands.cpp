#include "app/router/browser_commands.hpp"

#include "common/json/json.hpp"
#include "node_runtime/domains/browser_bridge/browser_bridge_domain.hpp"
#include "node_runtime/domains/browser_runtime/browser_commands.hpp"
#include "node_runtime/node_runtime.hpp"

namespace pelto::app::router {
namespace {

namespace fw = pelto::framework;
namespace br = pelto::node_runtime::browser_runtime;
using Answer = fw::Result<fw::Json>;

nlohmann::json arg(const CommandCall& call, std::string_view key) {
  const auto* value = call.args.find(key);
  return value ? pelto::json::to_nlohmann(*value) : nlohmann::json(nullptr);
}

Answer from(std::expected<nlohmann::json, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return fw::Json(std::move(*r));
}

Answer browser_extension_status_command(CommandCall&) {
  return br::browser_extension_status(*br::browser_link_hub());
}

Answer browser_runtime_cancel_command(CommandCall& call) {
  br::browser_runtime_cancel(br::browser_cancel_registry(), call.args.text("requestId"));
  return fw::Json(nullptr);
}

pelto::async::Task<Answer> browser_runtime_request_command(std::shared_ptr<CommandCall> call) {
  auto op = br::browser_runtime_request(br::browser_link_hub(), br::browser_cancel_registry(),
                                        arg(*call, "request"));
  co_return from(co_await std::move(op));
}

pelto::async::Task<Answer> browser_extension_request_command(std::shared_ptr<CommandCall> call) {
  auto op = br::browser_extension_request(br::browser_link_hub(), call->args.text("browserId"),
                                          call->args.text("method"), arg(*call, "params"));
  co_return from(co_await std::move(op));
}

pelto::async::Task<Answer> browser_bridge_response_command(std::shared_ptr<CommandCall> call) {
  auto response = arg(*call, "response");
  auto id = response.is_object() ? response.find("request_id") : response.end();
  if (!response.is_object() || id == response.end()) {
    co_return std::unexpected(
        argument_error(call->command, "response", "missing field `request_id`"));
  }
  auto error = response.find("error");
  if (!id->is_string() || (error != response.end() && !error->is_string() && !error->is_null())) {
    co_return std::unexpected(argument_error(call->command, "response", "invalid type"));
  }
  // Before the first configuration there is no call waiting: the answer is dropped.
  auto runtime = call->app.try_state<pelto::node_runtime::NodeRuntime>();
  if (!runtime) co_return fw::Json(nullptr);
  auto lookup = runtime->retained_state("browser_bridge");
  auto retained = co_await std::move(lookup);
  if (auto state =
          std::dynamic_pointer_cast<pelto::node_runtime::browser_bridge::BrowserBridgeState>(
              retained)) {
    pelto::node_runtime::browser_bridge::browser_bridge_respond(*state, response);
  }
  co_return fw::Json(nullptr);
}

}  // namespace

std::vector<CommandSpec> browser_command_rows() {
  using namespace spec;
  return {
      row("browser_extension_status", S, {}, browser_extension_status_command),
      async_row("browser_extension_request", {text("browserId"), text("method"), any("params")},
                browser_extension_request_command),
      async_row("browser_runtime_request", {any("request")}, browser_runtime_request_command),
      row("browser_runtime_cancel", S, {text("requestId")}, browser_runtime_cancel_command),
      async_row("browser_bridge_response", {record("response", "struct BrowserBridgeResponse")},
                browser_bridge_response_command),
  };
}

}  // namespace pelto::app::router
