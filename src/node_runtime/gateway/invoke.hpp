#pragma once
// Gateway invocations: reading them into InvokeRequest, running each under the
// rate limits, a deadline and a cancellation token, and answering the gateway.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/cancellation_token.hpp"
#include "node_runtime/gateway/connection_context.hpp"
#include "node_runtime/invoke/command_handler.hpp"

namespace pelto::node_runtime {

class SessionLink;

// Reads a `node.invoke.request` payload or the params of a `node.invoke` request.
// Params come from the JSON text "paramsJSON" when it is a string, else from
// "params" (moved out, not copied); the id from "id", then "requestId", then `fallback_id`.
InvokeRequest invoke_request_parse(nlohmann::json payload, std::string_view fallback_id);

struct InvokeOutcome {
  bool ok = false;
  std::optional<nlohmann::json> payload;  // only when ok
  std::optional<nlohmann::json> error;    // {code, message}, only when not ok
};

// Runs one invocation to its outcome; must run on a strand (every task started with
// async::spawn or Runtime::block_on does). The domain runs beside it on that strand, so a
// deadline or a cancellation answers at once while the domain is suspended in work it
// cannot abandon; a domain result that is already there when the deadline or cancellation
// is looked at still wins. An audit line is written only when the domain itself finished
// first.
pelto::async::Task<InvokeOutcome> invoke_execute(InvokeRequest request,
                                                 pelto::async::CancellationToken token,
                                                 std::shared_ptr<CommandDispatcher> dispatcher);

// The params of the request "node.invoke.result".
nlohmann::json invoke_result_params(std::string_view id, std::string_view node_id,
                                    const InvokeOutcome& outcome);
// The whole request "node.invoke.result" with `frame_id`, written straight to its text: the
// bytes frame_to_json gives the request with those params.
std::string invoke_result_text(std::string_view frame_id, std::string_view id,
                               std::string_view node_id, const InvokeOutcome& outcome);

// One connection's share of the invocation road.
struct InvokeSite {
  std::shared_ptr<SessionLink> link;
  std::shared_ptr<CommandDispatcher> dispatcher;  // null: every command is unknown
  std::shared_ptr<PendingInvokes> pending;
  pelto::async::Executor executor;
  std::function<pelto::async::Task<void>()> after_invoke;  // may be empty
};

// Both start the invocation as its own task and return at once. The event form answers
// with the request "node.invoke.result", the direct form with a response frame carrying
// `frame_id`.
void spawn_invoke(const InvokeSite& site, InvokeRequest request);
void spawn_direct_invoke(const InvokeSite& site, std::string frame_id, InvokeRequest request);

// Answers an invocation with `error` at once, running nothing, in the form it came in
// (`frame_id` for the direct form).
void spawn_refused_invoke(const InvokeSite& site, std::optional<std::string> frame_id,
                          InvokeRequest request, NodeError error);

// `node.invoke.cancel`: cancels every running invocation the gateway named with `id`.
void cancel_invoke(PendingInvokes& pending, std::string_view id);

}  // namespace pelto::node_runtime
