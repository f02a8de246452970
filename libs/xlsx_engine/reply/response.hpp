#pragma once
// The reply envelope and its exact text.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

struct ErrorBody {
  std::string code;
  std::string message;
};

struct EngineResponse {
  std::uint8_t version = 1;
  std::string request_id;
  bool ok = false;
  std::optional<nlohmann::json> result;    // keys of every object in byte order
  std::optional<std::string> result_text;  // the result already written, in place of `result`
  std::optional<ErrorBody> error;
};

inline constexpr std::string_view kPanicMessage = "The workbook engine failed on this request.";
inline constexpr std::string_view kPoisonedMessage =
    "The workbook engine hit an unrecoverable error and must be restarted.";
inline constexpr std::string_view kUnsupportedVersionMessage =
    "Unsupported sidecar protocol version.";
inline constexpr std::string_view kOutOfMemoryMessage =
    "The workbook engine ran out of memory on this request.";

// The most bytes one reply's result may hold; a larger one is refused whole with
// `reply_budget_error`, so no client is sent, and no engine builds, more than this.
inline constexpr std::size_t kReplyByteBudget = std::size_t(64) << 20;
EngineError reply_budget_error(std::size_t budget);

EngineResponse build_error_response(std::string request_id, const EngineError& error);
EngineResponse build_ok_response(std::string request_id, nlohmann::json result);
EngineResponse build_ok_text_response(std::string request_id, std::string result_text);

// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// Writes the envelope compactly in its fixed key order. The error is the
// JSON writer's description of a fault.
std::expected<void, std::string> serialize_response(const EngineResponse& response,
                                                    std::string& sink);
// The reply text, or "Unable to serialise the engine response: {}".
std::expected<std::string, std::string> response_to_json(const EngineResponse& response);
// The reply of a failure that names no request.
std::string error_reply_json(std::string_view code, std::string_view message);
// A guarded run's outcome: a response, or none for an internal fault. A result past
// `budget` bytes, or one that memory cannot hold, is answered as limit_exceeded with the
// request's id.
std::expected<std::string, std::string> finish_engine_reply(std::optional<EngineResponse>&& outcome,
                                                            std::size_t budget = kReplyByteBudget);
// Why a reply could not be written: "Unable to serialise the engine response: {}", filled.
struct ReplyWriteError {
  std::string message;
};
// The same reply as the pieces it is written in (pelto::json::join_pieces gives the text): a
// result stays its own piece between the envelope's head and its closing brace, so a large
// reply is not copied into the envelope. The budget is kept before any piece is given.
using ReplyPieces = std::vector<std::string>;
std::expected<ReplyPieces, ReplyWriteError> finish_engine_reply_pieces(
    std::optional<EngineResponse>&& outcome, std::size_t budget = kReplyByteBudget);

// A result builder's value in the reply's value form; a conversion failure is io_error.
template <class T>
EngineResult<nlohmann::json> wrap_value_reply(const T& value) {
  try {
    nlohmann::json j = value;
    return j;
  } catch (const std::exception& ex) {
    return std::unexpected(EngineError::io(ex.what()));
  }
}

}  // namespace xlsx_engine
