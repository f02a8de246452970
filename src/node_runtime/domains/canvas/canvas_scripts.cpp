#include "node_runtime/domains/canvas/canvas_scripts.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>

#include "common/async/deadline.hpp"
#include "common/async/reply_slot.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/invoke/method_params.hpp"

namespace pelto::node_runtime::canvas {

namespace async = pelto::async;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The first delivery of the reply event wins; later ones find the slot set.
using CanvasReplySlot = async::ReplySlot<std::string>;

// The reply listener goes however the wait ends, a cancelled invocation included.
class ReplyListener {
 public:
  ReplyListener(std::shared_ptr<AppHandle> app, const std::string& event, CanvasReplySlot slot)
      : app_(std::move(app)) {
    id_ = app_->listen(
        event, [slot](const std::string&, const nlohmann::ordered_json& payload) mutable {
          slot.set(payload.is_string() ? json(payload.get<std::string>()).dump() : payload.dump());
        });
  }
  ~ReplyListener() { app_->unlisten(id_); }
  ReplyListener(const ReplyListener&) = delete;
  ReplyListener& operator=(const ReplyListener&) = delete;

 private:
  std::shared_ptr<AppHandle> app_;
  std::uint64_t id_ = 0;
};

// Starts the script with `start(reply)`; only a refusal that comes before start returns counts.
template <class Start>
std::optional<std::string> refused_at_once(Start start) {
  struct Refusal {
    std::mutex mu;
    bool returned = false;
    std::optional<std::string> error;
  };
  auto refusal = std::make_shared<Refusal>();
  start([refusal](AppResult<nlohmann::ordered_json> r) {
    std::lock_guard lock(refusal->mu);
    if (!r && !refusal->returned) refusal->error = r.error();
  });
  std::lock_guard lock(refusal->mu);
  refusal->returned = true;
  return refusal->error;
}

std::optional<std::string> run_script(AppHandle& app, std::string script) {
  return refused_at_once(
      [&](ScriptReply reply) { app.eval_in_window(kCanvasLabel, std::move(script), reply); });
}

constexpr const char* kReplyHelpers = R"JS(
  const ipc = window.__PELTO_IPC__;
  const reply = (p) => { if (ipc) ipc.invoke("emit", { event: name, payload: JSON.stringify(p) }); };
  const failure = (e) => ({ error: (e && e.message) ? e.message : String(e) });)JS";

// Called with the reply event's name and the source; the same text for every call, so the
// page compiles it once.
const std::string& eval_function() {
  static const std::string text = fmt::format(R"JS(function (name, source) {{{}
  void (async function () {{
    try {{
      const value = await (new Function("return (async function() {{ " + source + " }})()"))();
      reply({{ result: value === undefined ? "" : String(value) }});
    }} catch (e) {{
      reply(failure(e));
    }}
  }})();
}})JS",
                                              kReplyHelpers);
  return text;
}

std::string snapshot_script(std::uint64_t max_width, bool png, double quality,
                            const std::string& event) {
  return fmt::format(R"JS(void (async function () {{
  const name = {};{}
  const maxWidth = {}, format = {}, quality = {};
  try {{
    if (typeof window.html2canvas !== "function") {{
      // The web view draws the page itself.
      reply({{ capture: true, width: Math.min(document.documentElement.clientWidth, maxWidth) }});
      return;
    }}
    const width = Math.min(document.body.scrollWidth, maxWidth);
    const canvas = await window.html2canvas(document.body, {{ width: width, useCORS: true }});
    const url = canvas.toDataURL(format === "png" ? "image/png" : "image/jpeg", quality);
    reply({{ format: format, base64: url.replace(/^data:[^,]*;base64,/, "") }});
  }} catch (e) {{
    reply(failure(e));
  }}
}})();)JS",
                     json(event).dump(), kReplyHelpers, max_width, png ? "'png'" : "'jpeg'",
                     quality);
}

struct Waited {
  enum class Kind { Reply, TimedOut, Dropped } kind;
  std::string text;
};

// The deadline closes this call's own slot instead of racing the wait, so a reply resumes the
// call without the hops a race takes to stop its loser.
async::Task<Waited> wait_reply(CanvasReplySlot slot, std::chrono::milliseconds timeout) {
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, timeout);
  deadline.async_wait([slot, timed_out](async::ErrorCode ec) mutable {
    if (ec) return;
    timed_out->store(true);
    slot.close();
  });
  // The only consumer: a snapshot's image is moved out rather than copied.
  auto waited = co_await slot.take();
  deadline.cancel();
  if (waited) co_return Waited{Waited::Kind::Reply, std::move(*waited)};
  co_return Waited{timed_out->load() ? Waited::Kind::TimedOut : Waited::Kind::Dropped, {}};
}

std::optional<std::string> text_member(const json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<json, std::string> decode_reply(const std::string& text) {
  try {
    json value = json::parse(text);
    // The page sends JSON text, which arrives as a JSON string; text that is not JSON is no
    // answer at all, not an empty one.
    if (value.is_string()) return json::parse(value.get<std::string>());
    return value;
  } catch (const json::exception&) {
  }
  std::string unquoted = text;
  while (unquoted.starts_with('"')) unquoted.erase(0, 1);
  while (unquoted.ends_with('"')) unquoted.pop_back();
  auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      if (s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
      } else {
        out += s[i++];
      }
    }
    return out;
  };
  unquoted = replace_all(replace_all(unquoted, "\\\"", "\""), "\\\\", "\\");
  try {
    return json::parse(unquoted);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

async::Task<CommandResult> eval_in_canvas(std::shared_ptr<CanvasHandler> canvas, json raw) {
  const MethodParams params(raw);
  auto source = params.text("javaScript");
  if (!source) {
    co_return std::unexpected(NodeError::validation_failed("Missing 'javaScript' parameter"));
  }
  if (!canvas->app->has_window(kCanvasLabel)) {
    co_return std::unexpected(NodeError::browser_bridge("Canvas window is not open"));
  }
  const std::string event = "canvas-eval-reply-" + pelto::encoding::uuid_v4();
  CanvasReplySlot slot;
  ReplyListener listener(canvas->app, event, slot);
  // An argument travels as a JSON string, so bytes that are not UTF-8 become U+FFFD first.
  std::vector<nlohmann::ordered_json> arguments = {event, pelto::encoding::utf8_lossy(*source)};
  auto refused = refused_at_once([&](ScriptReply reply) {
    canvas->app->call_in_window(kCanvasLabel, eval_function(), std::move(arguments), reply);
  });
  if (refused) {
    co_return std::unexpected(
        NodeError::browser_bridge("Failed to eval JS in canvas: " + *refused));
  }
  auto waiting = wait_reply(slot, canvas->eval_timeout);
  auto waited = co_await std::move(waiting);
  if (waited.kind == Waited::Kind::TimedOut) {
    co_return std::unexpected(NodeError::timeout("canvas.eval timed out after 10s"));
  }
  if (waited.kind == Waited::Kind::Dropped) {
    co_return std::unexpected(NodeError::browser_bridge("Eval reply channel dropped"));
  }
  auto reply = decode_reply(waited.text);
  if (!reply) {
    // Reporting an unreadable answer as an empty success would hide the fault.
    co_return std::unexpected(NodeError::browser_bridge("Invalid eval response: " + reply.error()));
  }
  if (auto error = text_member(*reply, "error")) {
    co_return std::unexpected(NodeError::browser_bridge("canvas.eval error: " + *error));
  }
  co_return json{{"ok", true},
                 {"payload", {{"result", text_member(*reply, "result").value_or("")}}}};
}

async::Task<CommandResult> snapshot_canvas(std::shared_ptr<CanvasHandler> canvas, json raw) {
  if (!canvas->app->has_window(kCanvasLabel)) {
    co_return std::unexpected(NodeError::browser_bridge("Canvas window is not open"));
  }
  const MethodParams params(raw);
  const bool png = params.text("format") == "png";
  double quality = 0.9;
  if (const json* q = params.member("quality"); q && q->is_number()) quality = q->get<double>();
  quality = std::clamp(quality, 0.0, 1.0);
  std::uint64_t max_width = png ? 900 : 1600;
  if (const json* w = params.member("maxWidth");
      w && w->is_number_integer() && (w->is_number_unsigned() || w->get<std::int64_t>() > 0) &&
      w->get<std::uint64_t>() > 0) {
    max_width = w->get<std::uint64_t>();
  }

  const std::string event = "canvas-snapshot-reply-" + pelto::encoding::uuid_v4();
  CanvasReplySlot slot;
  ReplyListener listener(canvas->app, event, slot);
  if (auto refused = run_script(*canvas->app, snapshot_script(max_width, png, quality, event))) {
    co_return std::unexpected(
        NodeError::browser_bridge("Failed to inject snapshot script: " + *refused));
  }
  auto waiting = wait_reply(slot, canvas->snapshot_timeout);
  auto waited = co_await std::move(waiting);
  if (waited.kind == Waited::Kind::TimedOut) {
    co_return std::unexpected(NodeError::timeout("Canvas snapshot timed out after 15s"));
  }
  if (waited.kind == Waited::Kind::Dropped) {
    co_return std::unexpected(NodeError::browser_bridge("Snapshot reply channel dropped"));
  }
  auto reply = decode_reply(waited.text);
  if (!reply) {
    co_return std::unexpected(
        NodeError::browser_bridge("Invalid snapshot response: " + reply.error()));
  }
  if (auto error = text_member(*reply, "error")) {
    co_return std::unexpected(NodeError::browser_bridge("Snapshot failed: " + *error));
  }
  if (reply->is_object() && reply->value("capture", false)) {
    // A page without html2canvas: its real content, drawn by the web view.
    CaptureSpec spec;
    spec.format = png ? "png" : "jpeg";
    if (!png) spec.quality = static_cast<int>(std::lround(quality * 100));
    const json& width = (*reply)["width"];
    if (width.is_number() && width.get<double>() > 0) spec.width = width.get<double>();
    auto captured = std::make_shared<async::ReplySlot<AppResult<std::string>>>();
    canvas->app->capture_window(
        kCanvasLabel, spec, [captured](AppResult<std::string> r) { captured->set(std::move(r)); });
    auto capture = async::with_deadline(captured->wait(), canvas->snapshot_timeout);
    auto shot = co_await std::move(capture);
    if (!shot) co_return std::unexpected(NodeError::timeout("Canvas snapshot timed out after 15s"));
    if (!*shot)
      co_return std::unexpected(NodeError::browser_bridge("Snapshot reply channel dropped"));
    if (!**shot)
      co_return std::unexpected(NodeError::browser_bridge("Snapshot failed: " + (**shot).error()));
    co_return json{{"format", spec.format}, {"base64", ***shot}};
  }
  co_return json{{"format", text_member(*reply, "format").value_or("jpeg")},
                 {"base64", text_member(*reply, "base64").value_or("")}};
}

}  // namespace pelto::node_runtime::canvas
