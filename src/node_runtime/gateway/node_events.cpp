#include "node_runtime/gateway/node_events.hpp"

#include <chrono>

#include "common/async/deadline.hpp"
#include "common/async/reply_slot.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "node_runtime/gateway/gateway_frames.hpp"
#include "node_runtime/gateway/gateway_log.hpp"
#include "node_runtime/node_runtime.hpp"

namespace pelto::node_runtime {

namespace async = pelto::async;
namespace json = pelto::json;

namespace {

// Null or absence leaves the flag false.
json::Result<bool> read_flag(const json::Value& v) {
  if (v.is_null()) return false;
  return json::read_bool(v);
}

const std::vector<json::Field<NodeInfo>>& node_info_fields() {
  using json::field;
  using N = NodeInfo;
  static const std::vector<json::Field<N>> fields = {
      field("nodeId", &N::node_id),
      field("displayName", &N::display_name).defaulted_in_objects(),
      field("platform", &N::platform).defaulted_in_objects(),
      field("version", &N::version).defaulted_in_objects(),
      field("coreVersion", &N::core_version).defaulted_in_objects(),
      field("uiVersion", &N::ui_version).defaulted_in_objects(),
      field("deviceFamily", &N::device_family).defaulted_in_objects(),
      field("modelIdentifier", &N::model_identifier).defaulted_in_objects(),
      field("remoteIp", &N::remote_ip).defaulted_in_objects(),
      field("caps", &N::caps).defaulted_in_objects(),
      field("commands", &N::commands).defaulted_in_objects(),
      field("paired", &N::paired, read_flag).defaulted_in_objects(),
      field("connected", &N::connected, read_flag).defaulted_in_objects(),
  };
  return fields;
}

async::Task<bool> is_primary(const std::weak_ptr<NodeRuntime>& runtime,
                             const std::string& avatar_id) {
  auto rt = runtime.lock();
  if (!rt) co_return true;
  auto primary = co_await rt->primary_avatar().lock();
  co_return primary->has_value() && **primary == avatar_id;
}

}  // namespace

json::Result<NodeInfo> read_node_info(const json::Value& value) {
  return json::read_record<NodeInfo>(value, "struct NodeInfo", node_info_fields());
}

async::Task<void> send_node_event(std::string payload_text, std::string avatar_id,
                                  std::shared_ptr<SessionLink> link) {
  auto parsed = json::parse(payload_text);
  if (!parsed) {
    gateway_logger()->error("send-node-event: failed to parse payload: {}", parsed.error().message);
    co_return;
  }
  nlohmann::json payload = json::to_nlohmann(*parsed);
  if (!payload.is_object()) co_return;
  auto avatar = payload.find("avatarId");
  if (avatar == payload.end() || !avatar->is_string() ||
      avatar->get_ref<const std::string&>() != avatar_id) {
    co_return;  // every session hears every event; only the avatar's own forwards it
  }
  payload.erase(avatar);
  auto send = send_node_event_frame(std::move(link), std::move(payload));
  (void)co_await std::move(send);
}

async::Task<NodeResult<>> send_node_event_frame(std::shared_ptr<SessionLink> link,
                                                nlohmann::json params) {
  auto text =
      frame_to_json(GatewayReq{pelto::encoding::uuid_v4(), "node.event", std::move(params)});
  if (!text) co_return std::unexpected(NodeError::serialization("cannot write the node event"));
  auto send = link->send_text(std::move(*text));
  auto sent = co_await std::move(send);
  if (!sent) {
    gateway_logger()->error("send-node-event: failed to send: {}", sent.error());
    co_return std::unexpected(NodeError::web_socket(sent.error()));
  }
  gateway_logger()->info("send-node-event: forwarded to gateway");
  co_return NodeResult<>{};
}

async::Task<void> node_list_request(std::shared_ptr<SessionLink> link, std::string avatar_id,
                                    std::weak_ptr<NodeRuntime> runtime,
                                    std::shared_ptr<TrayStatus> menu, NodeListTimings timings) {
  auto first_delay = async::sleep_for(timings.first_delay);
  co_await std::move(first_delay);
  auto next = async::Clock::now();
  for (;;) {
    const auto now = async::Clock::now();
    if (next > now) {
      auto pause = async::sleep_for(next - now);
      co_await std::move(pause);
    }
    next += timings.period;
    if (next < async::Clock::now()) next = async::Clock::now();

    const std::string id = pelto::encoding::uuid_v4();
    async::ReplySlot<nlohmann::json> reply;
    auto expect = link->expect_response(id, reply);
    if (!co_await std::move(expect)) {
      gateway_logger()->warn("node.list request not sent: {} requests already wait for answers",
                             kMaxPendingRequests);
      continue;
    }
    // No params key: the request is the bare method.
    const std::string text =
        json::dump(nlohmann::json{{"type", "req"}, {"id", id}, {"method", "node.list"}});
    auto send = link->send_text(text);
    if (auto sent = co_await std::move(send); !sent) {
      gateway_logger()->warn("Failed to send node.list request: {}", sent.error());
      auto forget = link->forget_response(id);
      co_await std::move(forget);
      co_return;
    }
    auto wait = async::with_deadline(reply.wait(), timings.answer_wait);
    auto answer = co_await std::move(wait);
    if (!answer) {
      gateway_logger()->warn("node.list request timed out");
      auto forget = link->forget_response(id);
      co_await std::move(forget);
      continue;
    }
    if (!answer->has_value()) {
      gateway_logger()->debug("node.list response channel dropped");
      continue;
    }
    const nlohmann::json& value = **answer;
    if (!value.is_object()) continue;
    auto nodes = value.find("nodes");
    if (nodes == value.end() || !nodes->is_array()) {
      if (value.contains("error")) {
        gateway_logger()->warn("node.list request failed: {}", json::dump(value));
      }
      continue;
    }
    std::vector<NodeInfo> devices;
    for (const auto& element : *nodes) {
      if (auto info = read_node_info(json::from_nlohmann(element)))
        devices.push_back(std::move(*info));
    }
    gateway_logger()->debug("node.list: {} devices", devices.size());
    auto primary = is_primary(runtime, avatar_id);
    if (!co_await std::move(primary)) continue;
    // The menu replaces its list and rebuilds the tray only when the list changed.
    if (menu) menu->set_menu_devices(std::move(devices));
  }
}

SessionCompanions::SessionCompanions(const ConnectionContext& context,
                                     std::shared_ptr<SessionLink> link, const SessionWiring& wiring)
    : devices_(async::spawn(wiring.executor,
                            node_list_request(link, context.config.avatar_id, context.runtime,
                                              context.menu, wiring.node_list),
                            "node.list")) {
  if (!wiring.subscribe_node_events) return;
  unsubscribe_ = wiring.subscribe_node_events(
      [executor = wiring.executor, link, avatar = context.config.avatar_id](std::string payload) {
        (void)async::spawn(executor, send_node_event(std::move(payload), avatar, link),
                           "send-node-event");
      });
}

void SessionCompanions::stop() {
  devices_.cancel();
  if (unsubscribe_) unsubscribe_();
}

}  // namespace pelto::node_runtime
