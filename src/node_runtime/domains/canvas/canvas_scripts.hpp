#pragma once
// canvas.eval and canvas.snapshot: a script in the page that answers on an event of its own.

#include <nlohmann/json.hpp>

#include "common/async/task.hpp"
#include "node_runtime/domains/canvas/canvas_domain.hpp"
#include "node_runtime/invoke/command_handler.hpp"

namespace pelto::node_runtime::canvas {

pelto::async::Task<CommandResult> eval_in_canvas(std::shared_ptr<CanvasHandler> canvas,
                                                 nlohmann::json params);
pelto::async::Task<CommandResult> snapshot_canvas(std::shared_ptr<CanvasHandler> canvas,
                                                  nlohmann::json params);

// The reply text as the page meant it: JSON, or JSON text inside a JSON string.
std::expected<nlohmann::json, std::string> decode_reply(const std::string& text);

}  // namespace pelto::node_runtime::canvas
