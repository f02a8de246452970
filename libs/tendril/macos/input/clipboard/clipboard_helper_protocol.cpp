#include "tendril/macos/input/clipboard/clipboard_helper_protocol.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "common/encoding/encoding.hpp"
#include "common/json/json.hpp"
#include "tendril/core/model/records.hpp"
#include "tendril/macos/system/process/subprocess.hpp"

namespace tendril::macos {

namespace pj = pelto::json;

namespace {

bool string_member_is(const pj::Value& header, std::string_view key, std::string_view want) {
  const pj::Value* v = header.find(key);
  return v && v->is_string() && v->text == want;
}

ErrorCode reply_error_code(const pj::Value* code) {
  if (!code || !code->is_string()) return ErrorCode::ActionFailed;
  for (ErrorCode c : {ErrorCode::Timeout, ErrorCode::PermDenied, ErrorCode::InvalidArgs,
                      ErrorCode::AppUnresponsive, ErrorCode::ActionNotSupported}) {
    if (code->text == error_code_name(c)) return c;
  }
  return ErrorCode::ActionFailed;
}

AdapterError failure_reply(const pj::Value& header, std::string_view operation) {
  const pj::Value* message = header.find("message");
  AdapterError e = adapter_error(reply_error_code(header.find("error_code")),
                                 message && message->is_string() ? std::string_view(message->text)
                                                                 : "macOS clipboard helper failed");
  if (const pj::Value* d = header.find("disposition")) {
    if (auto delivery = dispatch_disposition_from_value(*d)) e.delivery = *delivery;
  }
  if (is_mutating_operation(operation) && e.delivery == DispatchDisposition::Unknown)
    e.delivery = DispatchDisposition::DeliveryUncertain;
  return e;
}

}  // namespace

AdapterResult<std::string> new_helper_token() {
  return new_correlation_token("Generate clipboard helper token: ");
}

bool is_mutating_operation(std::string_view operation) {
  return operation == "clear" || operation.starts_with("write:");
}

AdapterError invalid_helper_reply() {
  return with_details(adapter_error(ErrorCode::AppUnresponsive,
                                    "macOS clipboard helper returned an invalid authenticated "
                                    "response"),
                      nlohmann::json{{"kind", "clipboard_helper_protocol"}, {"complete", true}});
}

AdapterResult<HelperReply> parse_helper_reply(HelperOutput output, std::string_view token,
                                              std::string_view operation) {
  const bool mutating = is_mutating_operation(operation);
  auto invalid = [&] {
    AdapterError e = invalid_helper_reply();
    if (mutating && e.delivery == DispatchDisposition::Unknown)
      e.delivery = DispatchDisposition::DeliveryUncertain;
    return std::unexpected(std::move(e));
  };
  if (!output.header_ended || output.header.size() > kHelperHeaderLimit) return invalid();
  auto header = pj::parse(output.header);
  if (!header || !header->is_object()) return invalid();
  if (!string_member_is(*header, "protocol", kHelperProtocol) ||
      !string_member_is(*header, "build", kHelperBuild) ||
      !string_member_is(*header, "token", token) ||
      !string_member_is(*header, "operation", operation))
    return invalid();
  const std::size_t payload_size = output.payload.size();
  const pj::Value* length = header->find("payload_len");
  if (!length || length->kind != pj::Value::Kind::Unsigned ||
      length->unsigned_number != payload_size || length->unsigned_number > kHelperOutputLimit)
    return invalid();
  const pj::Value* ok = header->find("ok");
  if (!ok || ok->kind != pj::Value::Kind::Bool || !ok->boolean)
    return std::unexpected(failure_reply(*header, operation));
  const pj::Value* metadata = header->find("metadata");
  if (!metadata) return invalid();
  if (mutating &&
      (!metadata->is_object() || !string_member_is(*metadata, "delivery", "committed_verified")))
    return invalid();
  return HelperReply{pj::to_nlohmann(*metadata), std::move(output.payload)};
}

AdapterError mark_helper_dispatched(AdapterError error, std::string_view operation) {
  if (!error.details) error.details = nlohmann::json::object();
  if (error.details->is_object()) (*error.details)["helper_dispatched"] = true;
  if (is_mutating_operation(operation) && error.delivery == DispatchDisposition::Unknown)
    error.delivery = DispatchDisposition::DeliveryUncertain;
  return error;
}

AdapterResult<std::optional<ClipboardContent>> decode_clipboard_read(HelperReply reply) {
  using Content = std::optional<ClipboardContent>;
  const auto& meta = reply.metadata;
  if (!meta.is_object() || !meta.contains("kind") || !meta["kind"].is_string())
    return std::unexpected(invalid_helper_reply());
  const std::string kind = meta["kind"].get<std::string>();
  if (kind == "text") {
    if (!pelto::encoding::is_valid_utf8(reply.payload))
      return std::unexpected(invalid_helper_reply());
    return Content(ClipboardContent(std::in_place_index<0>, std::move(reply.payload)));
  }
  if (kind == "file_urls") {
    auto urls = pj::parse(reply.payload);
    if (!urls || !urls->is_array()) return std::unexpected(invalid_helper_reply());
    std::vector<std::string> list;
    for (const auto& item : urls->items) {
      if (!item.is_string()) return std::unexpected(invalid_helper_reply());
      list.push_back(item.text);
    }
    return Content(ClipboardContent(std::in_place_index<2>, std::move(list)));
  }
  if (kind == "image") {
    auto dimension = [&](const char* key) -> std::optional<std::uint32_t> {
      if (!meta.contains(key) || !meta[key].is_number_unsigned()) return std::nullopt;
      const auto v = meta[key].get<std::uint64_t>();
      if (v > 0xffff'ffffULL) return std::nullopt;
      return static_cast<std::uint32_t>(v);
    };
    const auto width = dimension("width");
    const auto height = dimension("height");
    if (!width || !height) return std::unexpected(invalid_helper_reply());
    return Content(ClipboardImage{std::move(reply.payload), 1.0, *width, *height});
  }
  if (kind == "none") {
    if (!reply.payload.empty()) return std::unexpected(invalid_helper_reply());
    return Content();
  }
  return std::unexpected(invalid_helper_reply());
}

}  // namespace tendril::macos
