#include "node_runtime/gateway/node_events.hpp"

#include <chrono>

#include "common/async/deadline.hpp"
#include "common/async/reply_slot.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "node_runtime/gateway/gateway_frames.hpp"
#include "node_runtime/node_runtime.hpp"

namespace pelto::node_runtime {

namespace async = pelto::async;
namespace json = pelto::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("node_runtime::gateway"); }

template <class T>
json::Result<std::optional<T>> read_optional(const json::Value& v,
                                             json::Result<T> (*read)(const json::Value&)) {
  if (v.is_null()) return std::optional<T>{};
  auto r = read(v);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(std::move(*r));
}

json::Result<std::vector<std::string>> read_string_list(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto s = json::read_string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

using Field = json::Field<NodeInfo>;

json::Result<void> ok() { return {}; }

// An optional member, null counting as absent, stored into `member`.
template <class T>
Field optional_field(std::string_view name, std::optional<T> NodeInfo::* member,
                     json::Result<T> (*read)(const json::Value&)) {
  return Field{name,
               [member, read](const json::Value& v, NodeInfo& n) -> json::Result<void> {
                 auto r = read_optional<T>(v, read);
                 if (!r) return std::unexpected(r.error());
                 n.*member = std::move(*r);
                 return ok();
               },
               [](NodeInfo&) { return ok(); }};
}

Field text_field(std::string_view name, std::optional<std::string> NodeInfo::* member) {
  return optional_field(name, member, &json::read_string);
}

// A flag that null or absence leaves false.
Field flag_field(std::string_view name, bool NodeInfo::* member) {
  return Field{name,
               [member](const json::Value& v, NodeInfo& n) -> json::Result<void> {
                 auto r = read_optional<bool>(v, &json::read_bool);
                 if (!r) return std::unexpected(r.error());
                 n.*member = r->value_or(false);
                 return ok();
               },
               [](NodeInfo&) { return ok(); }};
}

const std::vector<Field>& node_info_fields() {
  static const std::vector<Field> fields = {
      Field{"nodeId",
            [](const json::Value& v, NodeInfo& n) -> json::Result<void> {
              auto r = json::read_string(v);
              if (!r) return std::unexpected(r.error());
              n.node_id = std::move(*r);
              return ok();
            }},
      text_field("displayName", &NodeInfo::display_name),
      text_field("platform", &NodeInfo::platform),
      text_field("version", &NodeInfo::version),
      text_field("coreVersion", &NodeInfo::core_version),
      text_field("uiVersion", &NodeInfo::ui_version),
      text_field("deviceFamily", &NodeInfo::device_family),
      text_field("modelIdentifier", &NodeInfo::model_identifier),
      text_field("remoteIp", &NodeInfo::remote_ip),
      optional_field("caps", &NodeInfo::caps, &read_string_list),
      optional_field("commands", &NodeInfo::commands, &read_string_list),
      flag_field("paired", &NodeInfo::paired),
      flag_field("connected", &NodeInfo::connected),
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
    logger()->error("send-node-event: failed to parse payload: {}", parsed.error().message);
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
  auto text =
      frame_to_json(GatewayReq{pelto::encoding::uuid_v4(), "node.event", std::move(payload)});
  if (!text) co_return;
  auto send = link->send_text(std::move(*text));
  if (auto sent = co_await std::move(send); sent) {
    logger()->info("send-node-event: forwarded to gateway");
  } else {
    logger()->error("send-node-event: failed to send: {}", sent.error());
  }
}

async::Task<void> node_list_request(std::shared_ptr<SessionLink> link, std::string avatar_id,
                                    std::weak_ptr<NodeRuntime> runtime,
                                    std::shared_ptr<MenuState> menu, NodeListTimings timings) {
  co_await async::sleep_for(timings.first_delay);
  auto next = async::Clock::now();
  for (;;) {
    const auto now = async::Clock::now();
    if (next > now) co_await async::sleep_for(next - now);
    next += timings.period;
    if (next < async::Clock::now()) next = async::Clock::now();

    const std::string id = pelto::encoding::uuid_v4();
    async::ReplySlot<nlohmann::json> reply;
    auto expect = link->expect_response(id, reply);
    if (!co_await std::move(expect)) {
      logger()->warn("node.list request not sent: {} requests already wait for answers",
                     kMaxPendingRequests);
      continue;
    }
    // No params key: the request is the bare method.
    const std::string text =
        json::dump(nlohmann::json{{"type", "req"}, {"id", id}, {"method", "node.list"}});
    auto send = link->send_text(text);
    if (auto sent = co_await std::move(send); !sent) {
      logger()->warn("Failed to send node.list request: {}", sent.error());
      auto forget = link->forget_response(id);
      co_await std::move(forget);
      co_return;
    }
    auto wait = async::with_deadline(reply.wait(), timings.answer_wait);
    auto answer = co_await std::move(wait);
    if (!answer) {
      logger()->warn("node.list request timed out");
      auto forget = link->forget_response(id);
      co_await std::move(forget);
      continue;
    }
    if (!answer->has_value()) {
      logger()->debug("node.list response channel dropped");
      continue;
    }
    const nlohmann::json& value = **answer;
    if (!value.is_object()) continue;
    auto nodes = value.find("nodes");
    if (nodes == value.end() || !nodes->is_array()) {
      if (value.contains("error")) {
        logger()->warn("node.list request failed: {}", json::dump(value));
      }
      continue;
    }
    std::vector<NodeInfo> devices;
    for (const auto& element : *nodes) {
      if (auto info = read_node_info(json::from_nlohmann(element)))
        devices.push_back(std::move(*info));
    }
    logger()->debug("node.list: {} devices", devices.size());
    auto primary = is_primary(runtime, avatar_id);
    if (!co_await std::move(primary)) continue;
    // The menu replaces its list and rebuilds the tray only when the list changed.
    if (menu) menu->set_menu_devices(std::move(devices));
  }
}

}  // namespace pelto::node_runtime
