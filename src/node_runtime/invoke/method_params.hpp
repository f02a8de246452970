#pragma once
// The one reader of gateway method parameters. Parameters are lenient: a member counts
// only when the parameters are an object and the member has the expected JSON type;
// anything else reads as absent, and only a required member that is absent is an error.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node_runtime/node_error.hpp"

namespace pelto::json {
struct Value;
}

namespace pelto::node_runtime {

class MethodParams {
 public:
  // Refers to `params`, which must outlive the reader, and to `source`, the same params as
  // written when they repeat a member (see InvokeRequest), or null.
  explicit MethodParams(const nlohmann::json& params, const pelto::json::Value* source = nullptr)
      : params_(params), source_(source) {}

  const nlohmann::json& all() const { return params_; }
  const pelto::json::Value* source() const { return source_; }
  // The member of any type, or null.
  const nlohmann::json* member(std::string_view name) const;
  // The member `name` of the object member `object` ("target"'s "pid"), or null.
  const nlohmann::json* member_in(std::string_view object, std::string_view name) const;
  // The member of any type; "Missing '<name>' parameter" when absent.
  NodeResult<const nlohmann::json*> required(std::string_view name) const;

  std::optional<std::string> text(std::string_view name) const;
  // "Missing '<name>' parameter" when absent or not a text.
  NodeResult<std::string> required_text(std::string_view name) const;
  // The text with leading and trailing Unicode white space removed; absent when blank.
  std::optional<std::string> trimmed_text(std::string_view name) const;
  // The text, or "?" (what an approval question shows for an unreadable member).
  std::string describe(std::string_view name) const;

  // Only JSON true or false counts.
  bool flag(std::string_view name, bool fallback) const;
  // Only a non-negative JSON integer counts.
  std::optional<std::uint64_t> count(std::string_view name) const;
  std::uint64_t count(std::string_view name, std::uint64_t fallback) const;

  const nlohmann::json* array(std::string_view name) const;
  // The members of an array that are texts; the others are skipped.
  std::vector<std::string> texts(std::string_view name) const;

  // The first member the params repeat as the gateway wrote them, if any.
  std::optional<std::string> repeated_member() const;
  // The params read strictly as a record: `read` (a common/json record reader) is given them as
  // the gateway wrote them, so a repeated member shows, and its failure is ValidationFailed
  // "<what> params: <reason>".
  template <class T, class Read>
  NodeResult<T> record(std::string_view what, Read read) const {
    std::optional<T> out;
    auto done = read_written(what, [&](const pelto::json::Value& written) {
      auto r = read(written);
      if (!r) return std::optional<std::string>(r.error().message);
      out.emplace(std::move(*r));
      return std::optional<std::string>();
    });
    if (!done) return std::unexpected(done.error());
    return std::move(*out);
  }

 private:
  NodeResult<void> read_written(
      std::string_view what,
      const std::function<std::optional<std::string>(const pelto::json::Value&)>& read) const;

  const nlohmann::json& params_;
  const pelto::json::Value* source_ = nullptr;
};

}  // namespace pelto::node_runtime
