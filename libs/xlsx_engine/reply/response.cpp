#include "xlsx_engine/reply/response.hpp"

#include <fmt/format.h>

#include <new>

#include "common/encoding/encoding.hpp"
#include "common/json/json.hpp"

namespace xlsx_engine {

EngineError reply_budget_error(std::size_t budget) {
  return EngineError::limit_exceeded(
      fmt::format("The reply would exceed the engine's reply budget of {} bytes.", budget));
}

EngineResponse build_error_response(std::string request_id, const EngineError& error) {
  EngineResponse r;
  r.request_id = std::move(request_id);
  r.ok = false;
  r.error = ErrorBody{std::string(error.code()), error.reply_message()};
  return r;
}

EngineResponse build_ok_response(std::string request_id, nlohmann::json result) {
  EngineResponse r;
  r.request_id = std::move(request_id);
  r.ok = true;
  r.result = std::move(result);
  return r;
}

EngineResponse build_ok_text_response(std::string request_id, std::string result_text) {
  EngineResponse r;
  r.request_id = std::move(request_id);
  r.ok = true;
  r.result_text = std::move(result_text);
  return r;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    if (auto len = pelto::encoding::decode_utf8_at(text, i, cp)) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::expected<void, std::string> serialize_response(const EngineResponse& response,
                                                    std::string& sink) {
  try {
    sink += "{\"version\":";
    sink += fmt::format("{}", response.version);
    sink += ",\"requestId\":";
    pelto::json::append_string(sink, response.request_id);
    sink += response.ok ? ",\"ok\":true" : ",\"ok\":false";
    if (response.result_text) {
      sink += ",\"result\":";
      sink += *response.result_text;
    } else if (response.result) {
      sink += ",\"result\":";
      sink += response.result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (response.error) {
      sink += ",\"error\":{\"code\":";
      pelto::json::append_string(sink, response.error->code);
      sink += ",\"message\":";
      pelto::json::append_string(sink, response.error->message);
      sink += "}";
    }
    sink += "}";
    return {};
  } catch (const std::bad_alloc&) {
    throw;  // answered as a limit by finish_engine_reply
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
}

std::expected<std::string, std::string> response_to_json(const EngineResponse& response) {
  std::string text;
  text.reserve(128 + (response.result_text ? response.result_text->size() : 0));
  if (auto r = serialize_response(response, text); !r) {
    return std::unexpected(fmt::format("Unable to serialise the engine response: {}", r.error()));
  }
  return text;
}

std::string error_reply_json(std::string_view code, std::string_view message) {
  EngineResponse response;
  response.ok = false;
  response.error = ErrorBody{std::string(code), std::string(message)};
  if (auto text = response_to_json(response)) return std::move(*text);
  // The fixed form still escapes, so every reply stays valid JSON.
  std::string text = R"({"version":1,"requestId":"","ok":false,"error":{"code":)";
  pelto::json::append_string(text, code);
  text += ",\"message\":";
  pelto::json::append_string(text, message);
  text += "}}";
  return text;
}

namespace {

std::string serialise_failure(std::string_view what) {
  return fmt::format("Unable to serialise the engine response: {}", what);
}

// A reply around a result already written: the envelope's head, the result's own buffer and
// the closing brace, so a large read is not copied into a second buffer. Memory running out is
// thrown on, to be answered as a limit.
std::expected<ReplyPieces, ReplyWriteError> text_response_pieces(EngineResponse& response) {
  std::string body = std::move(*response.result_text);
  response.result_text.emplace();
  auto frame = response_to_json(response);
  if (!frame) return std::unexpected(ReplyWriteError{std::move(frame.error())});
  frame->pop_back();
  ReplyPieces pieces;
  pieces.reserve(3);
  pieces.push_back(std::move(*frame));
  pieces.push_back(std::move(body));
  pieces.emplace_back("}");
  return pieces;
}

std::expected<ReplyPieces, ReplyWriteError> whole_reply(
    std::expected<std::string, std::string> text) {
  if (!text) return std::unexpected(ReplyWriteError{std::move(text.error())});
  return ReplyPieces{std::move(*text)};
}

std::expected<ReplyPieces, ReplyWriteError> out_of_memory_reply(std::string request_id) {
  return whole_reply(response_to_json(build_error_response(
      std::move(request_id), EngineError::limit_exceeded(std::string(kOutOfMemoryMessage)))));
}

}  // namespace

std::expected<ReplyPieces, ReplyWriteError> finish_engine_reply_pieces(
    std::optional<EngineResponse>&& outcome, std::size_t budget) {
  if (!outcome) return ReplyPieces{error_reply_json("engine_panic", kPanicMessage)};
  std::string request_id = outcome->request_id;
  try {
    // The result is written first on its own, so its size is known before the envelope.
    if (outcome->result && !outcome->result_text && !outcome->error) {
      outcome->result_text =
          outcome->result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      outcome->result.reset();
    }
    if (!outcome->result_text || outcome->error) return whole_reply(response_to_json(*outcome));
    if (outcome->result_text->size() <= budget) return text_response_pieces(*outcome);
  } catch (const std::bad_alloc&) {
    outcome.reset();
    return out_of_memory_reply(std::move(request_id));
  } catch (const std::exception& ex) {
    return std::unexpected(ReplyWriteError{serialise_failure(ex.what())});
  }
  outcome.reset();
  return whole_reply(
      response_to_json(build_error_response(std::move(request_id), reply_budget_error(budget))));
}

std::expected<std::string, std::string> finish_engine_reply(std::optional<EngineResponse>&& outcome,
                                                            std::size_t budget) {
  std::string request_id = outcome ? outcome->request_id : std::string();
  auto pieces = finish_engine_reply_pieces(std::move(outcome), budget);
  if (!pieces) return std::unexpected(std::move(pieces.error().message));
  try {
    return pelto::json::join_pieces(std::move(*pieces));
  } catch (const std::bad_alloc&) {
    auto refused = out_of_memory_reply(std::move(request_id));
    if (!refused) return std::unexpected(std::move(refused.error().message));
    return std::move(refused->front());
  } catch (const std::exception& ex) {
    return std::unexpected(serialise_failure(ex.what()));
  }
}

}  // namespace xlsx_engine
