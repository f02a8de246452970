#include "node_runtime/approvals/command_validator.hpp"

#include <nlohmann/json.hpp>

#include "common/encoding/encoding.hpp"

namespace pelto::node_runtime::approvals {

namespace {

std::unexpected<NodeError> refuse(std::string message) {
  return std::unexpected(NodeError::validation_failed(std::move(message)));
}

bool is_zero_width(char32_t c) { return c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF; }

bool is_directional(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

NodeResult<ValidatedCommand> split_command_line(const std::string& raw) {
  const std::u32string text = decode_utf8(raw);
  for (char32_t c : text) {
    if (is_zero_width(c)) return refuse("Command contains zero-width Unicode character");
    if (is_directional(c)) return refuse("Command contains Unicode directional override");
  }
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && pelto::encoding::is_unicode_white_space(text[begin])) ++begin;
  while (end > begin && pelto::encoding::is_unicode_white_space(text[end - 1])) --end;
  if (begin == end) return refuse("Empty command");

  std::vector<std::string> words;
  std::u32string current;
  bool escape = false;
  bool in_single = false;
  bool in_double = false;
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = text[i];
    if (escape) {
      current.push_back(c);
      escape = false;
    } else if (c == U'\\' && !in_single) {
      escape = true;
    } else if (c == U'\'' && !in_double) {
      in_single = !in_single;
    } else if (c == U'"' && !in_single) {
      in_double = !in_double;
    } else if (c == U' ' && !in_single && !in_double) {
      if (!current.empty()) words.push_back(encode_utf8(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) words.push_back(encode_utf8(current));
  if (in_single || in_double) return refuse("Unmatched quote in command");
  if (words.empty()) return refuse("Empty command after parsing");
  ValidatedCommand out;
  out.program = std::move(words.front());
  out.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return out;
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    const unsigned char c = at(i);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || i + len > text.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char b = at(i + k);
      if ((b & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) pelto::encoding::append_utf8(out, c);
  return out;
}

NodeResult<> check_program_operators(std::string_view program) {
  for (auto op : kDangerousOperators) {
    if (program.find(op) != std::string_view::npos) {
      return refuse("Program name contains dangerous operator: '" + std::string(op) + "'");
    }
  }
  return {};
}

NodeResult<> check_argument_operators(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    for (auto op : kDangerousOperators) {
      if (arg.find(op) != std::string::npos) {
        return refuse("Argument contains dangerous operator '" + std::string(op) + "': " + arg);
      }
    }
  }
  return {};
}

NodeResult<ValidatedCommand> validate_command(const nlohmann::json& command) {
  ValidatedCommand out;
  if (command.is_string()) {
    auto split = split_command_line(command.get_ref<const std::string&>());
    if (!split) return std::unexpected(split.error());
    out = std::move(*split);
  } else if (command.is_array()) {
    if (command.empty()) return refuse("Empty command array");
    std::vector<std::string> words;
    for (const auto& element : command) {
      if (!element.is_string()) return refuse("Non-string element in command array");
      words.push_back(element.get<std::string>());
    }
    out.program = std::move(words.front());
    out.args.assign(std::make_move_iterator(words.begin() + 1),
                    std::make_move_iterator(words.end()));
  } else {
    return refuse("Command must be a string or array of strings");
  }
  if (auto r = check_program_operators(out.program); !r) return std::unexpected(r.error());
  if (auto r = check_argument_operators(out.args); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace pelto::node_runtime::approvals
