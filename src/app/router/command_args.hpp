#pragma once
// Reading a page call's arguments: the keys of its JSON body object, in the order a command
// lists them, with the errors the pages expect.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/json.hpp"
#include "platform/framework/app.hpp"

namespace pelto::app::router {

enum class ArgKind : std::uint8_t {
  Text,
  Integer,  // a non-negative integer
  Boolean,
  TextList,  // a list of texts
  Record,    // a JSON object read by its field names (or the array of its fields)
  RecordList,
  Any,  // any JSON value, null included
};

// Checks a record argument in its reader's own words; empty checks only that it is an object
// or an array.
using RecordCheck = std::function<pelto::json::Result<void>(const pelto::json::Value&)>;

struct ArgSpec {
  std::string_view key;
  ArgKind kind = ArgKind::Text;
  bool optional = false;
  std::string_view record = {};  // the reader's name for it, such as "struct NodeConfig"
  RecordCheck check = {};
};

// The arguments of one call, each present or absent (an optional one that was missing or null).
class Args {
 public:
  const pelto::json::Value* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
  // Of an argument that was read as text, integer or boolean.
  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::uint64_t integer(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;

  void add(std::string_view key, std::optional<pelto::json::Value> value) {
    values_.emplace_back(std::string(key), std::move(value));
  }

 private:
  std::vector<std::pair<std::string, std::optional<pelto::json::Value>>> values_;
};

// "command <name> missing required key <key>"
std::string missing_key_detail(std::string_view command, std::string_view key);
// "command <name> expected a value for key <key> but the IPC call used a bytes payload"
std::string bytes_payload_detail(std::string_view command, std::string_view key);
// The framework's argument error: names the key and the command, ends with the detail.
std::string argument_error(std::string_view command, std::string_view key, std::string_view detail);

// Reads every argument in order; the first that cannot be read is the error.
framework::Result<Args> read_args(std::string_view command, std::span<const ArgSpec> specs,
                                  const framework::InvokeBody& body);

}  // namespace pelto::app::router
