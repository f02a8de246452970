#pragma once
// The clipboard helper's protocol: the build text and token a request carries, the reply's
// header line and payload checked against them, failure replies mapped onto the library's
// errors, and a read's metadata decoded into what the clipboard holds.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tendril/core/adapter/input_records.hpp"
#include "tendril/core/response/error.hpp"

namespace tendril::macos {

inline constexpr std::string_view kHelperProtocol = "1";
inline constexpr std::string_view kHelperBuild = "1.3.1:aarch64-apple-darwin:10.15";
inline constexpr std::size_t kHelperInputLimit = 67'108'864;   // 64 MiB
inline constexpr std::size_t kHelperOutputLimit = 67'125'248;  // 64 MiB and 16 KiB
inline constexpr std::size_t kHelperHeaderLimit = 16'384;

// The helper's output as it was read: the header line and what follows its line feed, apart,
// so that the payload is never moved down over the header. Without a line feed in the first
// 16,385 bytes, those bytes are the header and the rest the payload.
struct HelperOutput {
  std::string header;
  std::string payload;
  bool header_ended = false;  // a line feed ended the header
  bool empty() const { return !header_ended && header.empty() && payload.empty(); }
};

struct HelperReply {
  nlohmann::json metadata;
  std::string payload;
};

// 64 lower-case hexadecimal digits of 32 bytes of the system's entropy.
AdapterResult<std::string> new_helper_token();

// "clear" and "write:..." change the clipboard.
bool is_mutating_operation(std::string_view operation);

// APP_UNRESPONSIVE "macOS clipboard helper returned an invalid authenticated response".
AdapterError invalid_helper_reply();

// The whole output checked: header within 16 KiB, the echoes, the payload length, and for a
// change its committed delivery; a failure reply becomes its mapped error.
AdapterResult<HelperReply> parse_helper_reply(HelperOutput output, std::string_view token,
                                              std::string_view operation);

// Marks an error raised once the helper ran: {"helper_dispatched": true}, and for a change
// an unknown delivery becomes uncertain.
AdapterError mark_helper_dispatched(AdapterError error, std::string_view operation);

// A successful read's metadata and payload; none for an empty clipboard.
AdapterResult<std::optional<ClipboardContent>> decode_clipboard_read(HelperReply reply);

}  // namespace tendril::macos
