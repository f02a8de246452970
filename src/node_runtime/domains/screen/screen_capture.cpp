#include "node_runtime/domains/screen/screen_capture.hpp"

#include <algorithm>
#include <cmath>

#include "common/async/blocking.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/screen/screen_domain.hpp"
#include "platform/desktop/system/image_codec.hpp"

namespace pelto::node_runtime::screen {

namespace {

using nlohmann::json;

constexpr std::uint64_t kCheckDepsTimeoutMs = 10'000;

// The format names the temporary file's extension and the muxer, so only a short word of
// letters and digits gets through.
bool plain_format(const std::string& format) {
  if (format.empty() || format.size() > 10) return false;
  return std::all_of(format.begin(), format.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

json optional_size(std::optional<std::uint32_t> v) { return v ? json(*v) : json(nullptr); }

NodeResult<> screen_recording_allowed(const ScreenDomain& domain) {
  if (domain.permissions && !domain.permissions->screen_capture_preflight()) {
    return std::unexpected(NodeError::permission_denied(
        "Screen Recording permission is not granted to pelto (System Settings > Privacy & "
        "Security > Screen Recording)"));
  }
  return {};
}

}  // namespace

NodeResult<ScreenshotParams> parse_screenshot(const MethodParams& params) {
  ScreenshotParams out;
  if (auto target = params.text("target")) out.target = std::move(*target);
  out.max_width = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(params.count("maxWidth", kDefaultMaxWidth), 64, 8192));
  return out;
}

ScaledShot scale_screenshot(std::string captured, std::uint32_t max_width) {
  auto image = desktop::decode_image(captured);
  if (!image) return {std::move(captured), std::nullopt, std::nullopt};
  if (image->width <= max_width || image->width == 0 || image->height == 0) {
    return {std::move(captured), image->width, image->height};
  }
  const double scaled = static_cast<double>(max_width) * image->height / image->width;
  const auto height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(scaled)));
  auto encoded = desktop::encode_png(desktop::resize_triangle(*image, max_width, height));
  if (!encoded) return {std::move(captured), image->width, image->height};
  return {std::move(*encoded), max_width, height};
}

pelto::async::Task<CommandResult> screenshot(std::shared_ptr<ScreenDomain> domain,
                                             ScreenshotParams params, Invocation) {
  if (auto allowed = screen_recording_allowed(*domain); !allowed) {
    co_return std::unexpected(allowed.error());
  }
  auto capture = domain->platform->take_screenshot(params.target);
  auto bytes = co_await std::move(capture);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto shaped = pelto::async::run_blocking(
      [captured = std::move(*bytes), max_width = params.max_width]() mutable {
        ScaledShot shot = scale_screenshot(std::move(captured), max_width);
        return std::make_pair(pelto::encoding::base64_encode(shot.png), shot);
      });
  auto [base64, shot] = co_await std::move(shaped);
  co_return json{{"base64", std::move(base64)},
                 {"format", "png"},
                 {"height", optional_size(shot.height)},
                 {"width", optional_size(shot.width)}};
}

NodeResult<RecordParams> parse_record(const MethodParams& params) {
  RecordParams out;
  out.duration_ms = params.count("durationMs", out.duration_ms);
  if (out.duration_ms < 250 || out.duration_ms > 60'000) {
    return std::unexpected(
        NodeError::validation_failed("durationMs must be between 250 and 60000"));
  }
  if (auto fps = params.count("fps")) {
    out.fps = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*fps, 1, 60));
  }
  out.include_audio = params.flag("includeAudio", false);
  if (auto format = params.text("format")) {
    if (!plain_format(*format)) {
      return std::unexpected(NodeError::validation_failed("Unsupported format '" + *format + "'"));
    }
    out.format = std::move(*format);
  }
  if (auto index = params.count("screenIndex")) {
    out.screen_index = static_cast<std::uint32_t>(*index & 0xffffffffu);
  }
  return out;
}

pelto::async::Task<CommandResult> record(std::shared_ptr<ScreenDomain> domain, RecordParams params,
                                         Invocation) {
  if (auto allowed = screen_recording_allowed(*domain); !allowed) {
    co_return std::unexpected(allowed.error());
  }
  platform::RecordOptions options;
  options.format = params.format;
  options.fps = params.fps;
  options.screen_index = params.screen_index;
  options.duration_secs = static_cast<double>(params.duration_ms) / 1000.0;
  options.include_audio = params.include_audio;
  auto recording = domain->platform->record_screen(std::move(options));
  auto bytes = co_await std::move(recording);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto encode = pelto::async::run_blocking(
      [video = std::move(*bytes)] { return pelto::encoding::base64_encode(video); });
  auto base64 = co_await std::move(encode);
  co_return json{{"base64", std::move(base64)},
                 {"durationMs", params.duration_ms},
                 {"format", params.format.value_or("mp4")},
                 {"fps", params.fps},
                 {"hasAudio", params.include_audio}};
}

pelto::async::Task<CommandResult> check_deps(std::shared_ptr<ScreenDomain> domain, NoParams,
                                             Invocation) {
  auto look = pelto::async::run_blocking([] { return platform::find_in_path("ffmpeg"); });
  const bool found = (co_await std::move(look)).has_value();
  json version = nullptr;
  if (found) {
    auto run = domain->platform->spawn_command("ffmpeg", {"-version"}, std::nullopt, std::nullopt,
                                               kCheckDepsTimeoutMs);
    auto output = co_await std::move(run);
    if (output && !output->timed_out) {
      const std::string& text = output->stdout_text;
      const std::string first = text.substr(0, text.find('\n'));
      if (!first.empty()) version = first;
    }
  }
  co_return json{
      {"ffmpeg",
       {{"available", found},
        {"installHint", found ? "" : "brew install ffmpeg"},
        {"version", version}}},
      {"recording",
       {{"missingDeps", found ? json::array() : json::array({"ffmpeg"})}, {"ready", found}}}};
}

}  // namespace pelto::node_runtime::screen
