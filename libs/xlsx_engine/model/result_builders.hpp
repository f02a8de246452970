#pragma once
// The builders of the commands' result objects. A builder passes a handler's
// error on unchanged and turns its result into the reply's result object; a
// fault while writing it becomes io_error with the JSON library's description.
// Only included by .cpp files: it pulls in the whole JSON library.

#include <exception>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "xlsx_engine/model/results.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

using JsonResult = EngineResult<nlohmann::json>;

template <class T, class Write>
JsonResult build_result(EngineResult<T>&& outcome, Write write) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  try {
    nlohmann::json j = nlohmann::json::object();
    if constexpr (std::is_void_v<T>) {
      write(j);
    } else {
      write(j, *outcome);
    }
    return j;
  } catch (const std::exception& e) {
    return std::unexpected(EngineError::io(e.what()));
  }
}

// A result record through its to_json.
template <class T>
JsonResult build_response(EngineResult<T> outcome) {
  return build_result(std::move(outcome), [](nlohmann::json& j, const T& r) { to_json(j, r); });
}

// The result of a command that answers one list: the list under `key`.
template <class T>
JsonResult build_list_response(EngineResult<std::vector<T>> outcome, const char* key) {
  return build_result(std::move(outcome),
                      [key](nlohmann::json& j, const std::vector<T>& r) { j[key] = r; });
}

inline JsonResult build_close_response(EngineResult<void> outcome) {
  return build_result(std::move(outcome), [](nlohmann::json& j) { j["closed"] = true; });
}

}  // namespace xlsx_engine
