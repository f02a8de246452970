#pragma once
// Shared by the harnesses that open packages through the engine's request road: one engine with
// the workbook handlers, and calls whose replies must be JSON and must not poison it.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json/json.hpp"
#include "fuzz_support.hpp"
#include "xlsx_engine/engine/engine.hpp"
#include "xlsx_engine/engine/handlers.hpp"

namespace pelto::fuzz {

inline xlsx_engine::EngineState& engine() {
  static xlsx_engine::EngineState state;
  static const bool installed = (xlsx_engine::install_workbook_handlers(state), true);
  (void)installed;
  return state;
}

inline nlohmann::json call(const nlohmann::json& request) {
  auto reply = xlsx_engine::xlsx_engine_request(engine(), request.dump());
  if (!reply) fail("the engine wrote no reply");
  auto parsed = pelto::json::parse_nlohmann(*reply);
  if (!parsed) fail("the reply is not JSON: " + *reply);
  if (engine().poisoned) fail("a workbook poisoned the engine");
  return *parsed;
}

inline nlohmann::json request(std::string_view command, nlohmann::json fields) {
  fields["version"] = 1;
  fields["requestId"] = "fuzz";
  fields["command"] = command;
  return fields;
}

// Opens the package and closes it again; the open reply, which holds "result" when it opened.
inline nlohmann::json open_and_close(const std::filesystem::path& path) {
  auto opened = call(request("open", {{"path", path.string()}}));
  if (!opened.contains("result")) return opened;
  const auto session = opened["result"].value("sessionId", std::string());
  if (session.empty()) fail("an opened workbook has no session id");
  const auto closed = call(request("close", {{"sessionId", session}}));
  if (!closed.contains("result")) fail("closing an open session failed");
  return opened;
}

}  // namespace pelto::fuzz
