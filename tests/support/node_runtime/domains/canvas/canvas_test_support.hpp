#pragma once
// Test-only: canvas handlers built the way a configuration builds them, and a call runner.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/async/runtime.hpp"
#include "node_runtime/domains/canvas/canvas_domain.hpp"
#include "node_runtime/invoke/command_table.hpp"

namespace pelto::node_runtime::canvas::testing {

struct Avatar {
  std::shared_ptr<CommandHandler> handler;
  std::shared_ptr<CanvasHandler> canvas;
};

inline Avatar make_avatar(std::shared_ptr<AppHandle> app, std::string avatar_id, Slot owner) {
  DomainLoan loan;
  loan.app = std::move(app);
  loan.avatar_id = std::move(avatar_id);
  auto retained = std::make_shared<CanvasOwner>();
  retained->slot = std::move(owner);
  loan.retained = std::move(retained);
  auto handler = canvas_domain()->build(loan);
  auto table = std::dynamic_pointer_cast<TableHandler<CanvasHandler>>(handler);
  return {handler, table ? table->domain() : nullptr};
}

inline CommandResult call(pelto::async::Runtime& rt, const Avatar& avatar, std::string command,
                          nlohmann::json params = nlohmann::json::object()) {
  InvokeRequest request;
  request.command = std::move(command);
  request.params = std::move(params);
  return rt.block_on(avatar.handler->handle(std::move(request), pelto::async::CancellationToken()));
}

inline std::optional<std::string> peek(pelto::async::Runtime& rt, const Slot& slot) {
  return rt.block_on([](Slot s) -> pelto::async::Task<std::optional<std::string>> {
    auto g = co_await s->lock();
    co_return *g;
  }(slot));
}

inline void put(pelto::async::Runtime& rt, const Slot& slot, std::optional<std::string> value) {
  rt.block_on([](Slot s, std::optional<std::string> v) -> pelto::async::Task<void> {
    auto g = co_await s->lock();
    *g = std::move(v);
  }(slot, std::move(value)));
}

}  // namespace pelto::node_runtime::canvas::testing
