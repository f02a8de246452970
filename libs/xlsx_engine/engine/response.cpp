#include "xlsx_engine/engine/response.hpp"

#include <fmt/format.h>

namespace xlsx_engine {

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t cp, min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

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

void append_json_string(std::string& sink, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  sink.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        sink += "\\\"";
        break;
      case '\\':
        sink += "\\\\";
        break;
      case '\b':
        sink += "\\b";
        break;
      case '\t':
        sink += "\\t";
        break;
      case '\n':
        sink += "\\n";
        break;
      case '\f':
        sink += "\\f";
        break;
      case '\r':
        sink += "\\r";
        break;
      default:
        if (c < 0x20) {
          sink += "\\u00";
          sink.push_back(kHex[c >> 4]);
          sink.push_back(kHex[c & 0xF]);
        } else if (c < 0x80) {
          sink.push_back(static_cast<char>(c));
        } else if (auto len = utf8_sequence(text, i)) {
          sink.append(text.substr(i, len));
          i += len;
          continue;
        } else {
          sink += "\xEF\xBF\xBD";
        }
    }
    ++i;
  }
  sink.push_back('"');
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (auto len = utf8_sequence(text, i)) {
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
    append_json_string(sink, response.request_id);
    sink += response.ok ? ",\"ok\":true" : ",\"ok\":false";
    if (response.result) {
      sink += ",\"result\":";
      sink += response.result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (response.error) {
      sink += ",\"error\":{\"code\":";
      append_json_string(sink, response.error->code);
      sink += ",\"message\":";
      append_json_string(sink, response.error->message);
      sink += "}";
    }
    sink += "}";
    return {};
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
}

std::expected<std::string, std::string> response_to_json(const EngineResponse& response) {
  std::string text;
  text.reserve(128);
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
  append_json_string(text, code);
  text += ",\"message\":";
  append_json_string(text, message);
  text += "}}";
  return text;
}

std::expected<std::string, std::string> finish_engine_reply(
    const std::optional<EngineResponse>& outcome) {
  if (!outcome) return error_reply_json("engine_panic", kPanicMessage);
  return response_to_json(*outcome);
}

}  // namespace xlsx_engine
