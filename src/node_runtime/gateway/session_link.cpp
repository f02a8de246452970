#include "node_runtime/gateway/session_link.hpp"

#include "node_runtime/gateway/invoke.hpp"
#include "node_runtime/gateway/node_events.hpp"

namespace pelto::node_runtime {

namespace async = pelto::async;

namespace {

class ContextLink final : public SessionLink {
 public:
  explicit ContextLink(ContextPtr context) : context_(std::move(context)) {}

  // The writer's own task, not one more around it: every answer comes this way.
  async::Task<SendResult> send_text(std::string text) override {
    return send_frame(context_->writer, WsMessage::text(std::move(text)));
  }

  async::Task<bool> expect_response(std::string id,
                                    async::ReplySlot<nlohmann::json> slot) override {
    auto pending = co_await context_->pending_requests.lock();
    if (pending->size() >= kMaxPendingRequests && !pending->contains(id)) co_return false;
    pending->insert_or_assign(std::move(id), std::move(slot));
    co_return true;
  }

  async::Task<void> forget_response(std::string id) override {
    auto pending = co_await context_->pending_requests.lock();
    pending->erase(id);
  }

 private:
  ContextPtr context_;
};

InvokeSite site_for(const ContextPtr& context, const SessionWiring& wiring) {
  return InvokeSite{context_link(context), context->dispatcher, context->pending_invokes,
                    wiring.executor, wiring.after_invoke};
}

}  // namespace

std::shared_ptr<SessionLink> context_link(ContextPtr context) {
  return std::make_shared<ContextLink>(std::move(context));
}

void install_session_hooks(ConnectionContext& context, SessionWiring wiring) {
  // The hooks get the context as an argument, so they hold no reference to it.
  context.hooks.invoke_request = [wiring](const ContextPtr& ctx, nlohmann::json payload) {
    spawn_invoke(site_for(ctx, wiring), invoke_request_parse(std::move(payload), ""));
  };
  context.hooks.direct_invoke = [wiring](const ContextPtr& ctx, const std::string& frame_id,
                                         nlohmann::json params) {
    spawn_direct_invoke(site_for(ctx, wiring), frame_id,
                        invoke_request_parse(std::move(params), frame_id));
  };
  context.hooks.unreadable_invoke = [wiring](const ContextPtr& ctx, ShallowInvocation shallow,
                                             NodeError why) {
    const std::string frame_id = shallow.frame_id.value_or("");
    spawn_refused_invoke(site_for(ctx, wiring), shallow.frame_id,
                         invoke_request_parse(std::move(shallow.payload), frame_id),
                         NodeError::validation_failed("Unreadable invocation: " + why.message()));
  };
  context.hooks.session_started = [wiring](const ContextPtr& ctx) -> std::function<void()> {
    auto link = context_link(ctx);
    auto devices = async::spawn(
        wiring.executor,
        node_list_request(link, ctx->config.avatar_id, ctx->runtime, ctx->menu, wiring.node_list),
        "node.list");
    std::function<void()> unsubscribe;
    if (wiring.subscribe_node_events) {
      unsubscribe = wiring.subscribe_node_events(
          [executor = wiring.executor, link, avatar = ctx->config.avatar_id](std::string payload) {
            (void)async::spawn(executor, send_node_event(std::move(payload), avatar, link),
                               "send-node-event");
          });
    }
    return [devices, unsubscribe]() mutable {
      devices.cancel();
      if (unsubscribe) unsubscribe();
    };
  };
}

}  // namespace pelto::node_runtime
