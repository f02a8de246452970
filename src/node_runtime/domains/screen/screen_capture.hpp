#pragma once
// The three screen operations and their parameter readers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/async/task.hpp"
#include "node_runtime/invoke/command_table.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::screen {

struct ScreenDomain;

inline constexpr std::uint64_t kDefaultMaxWidth = 1200;

struct ScreenshotParams {
  std::string target = "screen";
  std::uint32_t max_width = kDefaultMaxWidth;
};
NodeResult<ScreenshotParams> parse_screenshot(const MethodParams& params);
pelto::async::Task<CommandResult> screenshot(std::shared_ptr<ScreenDomain> domain,
                                             ScreenshotParams params, Invocation call);

struct RecordParams {
  std::uint64_t duration_ms = 10'000;
  std::uint32_t fps = 10;
  bool include_audio = false;
  std::optional<std::string> format;
  std::optional<std::uint32_t> screen_index;
};
NodeResult<RecordParams> parse_record(const MethodParams& params);
pelto::async::Task<CommandResult> record(std::shared_ptr<ScreenDomain> domain, RecordParams params,
                                         Invocation call);

pelto::async::Task<CommandResult> check_deps(std::shared_ptr<ScreenDomain> domain, NoParams,
                                             Invocation call);

// The captured bytes as they are sent: unchanged when they do not decode, are no wider
// than `max_width` or have a zero side, else scaled to `max_width`. Width and height are
// absent when the bytes do not decode.
struct ScaledShot {
  std::string png;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};
ScaledShot scale_screenshot(std::string captured, std::uint32_t max_width);

}  // namespace pelto::node_runtime::screen
