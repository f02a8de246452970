#include "node_runtime/domains/computer_use/gate/step.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "common/encoding/encoding.hpp"
#include "common/json/json.hpp"

namespace pelto::node_runtime::computer_use {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The text at `key` of the answer's object at `outer`.
std::optional<std::string> nested_text(const MethodParams& answer, std::string_view outer,
                                       std::string_view key) {
  const json* inner = answer.member(outer);
  return inner ? MethodParams(*inner).text(key) : std::nullopt;
}

ordered_json finite_or_null(double v) { return std::isfinite(v) ? ordered_json(v) : nullptr; }

}  // namespace

ordered_json cu_step_event(const CuStep& step, const StepNotes& notes,
                           const CommandResult& result) {
  // Members of the result count only when the command answered an object; the answer is read
  // as leniently as params are.
  static const json kNone = nullptr;
  const MethodParams answer(result && result->is_object() ? *result : kNone);
  ordered_json event = ordered_json::object();
  event["sessionId"] = notes.session_id;
  event["step"] = step.step;
  event["command"] = step.command;
  event["description"] = step.description;
  event["durationMs"] = step.duration_ms;
  event["success"] = result.has_value();
  const auto screenshot = nested_text(answer, "screenshot", "base64");
  event["screenshotBase64"] = screenshot ? ordered_json(*screenshot) : nullptr;
  const auto& point = step.point;
  event["coordinates"] =
      point ? ordered_json::array({finite_or_null(point->first), finite_or_null(point->second)})
            : nullptr;
  event["error"] = result ? nullptr : ordered_json(result.error().display());
  const std::pair<std::string_view, const std::optional<std::string>*> named[] = {
      {"stableElementId", &notes.stable_element_id}, {"elementPath", &notes.element_path}};
  for (const auto& [key, given] : named) {
    auto value = answer.text(key);
    if (!value) value = *given;
    if (value) event[std::string(key)] = *value;
  }
  if (auto path = answer.text("path")) event["executionPath"] = *path;
  if (auto source = nested_text(answer, "ocr", "source")) event["ocrSource"] = *source;
  if (const json* detection = answer.member("detection")) {
    if (const json* timed_out = MethodParams(*detection).member("timedOut");
        timed_out && timed_out->is_boolean()) {
      event["axTimeoutHit"] = timed_out->get<bool>();
    }
  }
  if (step.auto_approved) event["autoApproved"] = *step.auto_approved;
  return event;
}

std::string redact_typed_text(std::string_view description) {
  for (std::string_view word : {std::string_view("type"), std::string_view("set_value")}) {
    const std::string opening = std::string(word) + " \"";
    if (!description.starts_with(opening)) continue;
    const std::string_view rest = description.substr(opening.size());
    std::string_view typed = rest.substr(0, rest.find('"'));
    std::size_t chars = 0;
    if (auto [shown, left_out] = cut_text_parts(typed); left_out) {
      typed = shown;
      chars = *left_out;
    }
    chars += utf8_chars(typed);
    return fmt::format("{} \"<redacted {} chars>\"", word, chars);
  }
  return std::string(description);
}

std::string cu_audit_line(const ordered_json& event) {
  json record = json::object();
  for (const auto& [key, value] : event.items()) {
    if (key == "screenshotBase64") continue;
    record[key] = json(value);
  }
  if (auto it = record.find("description"); it != record.end() && it->is_string()) {
    *it = redact_typed_text(it->get_ref<const std::string&>());
  }
  return pelto::json::dump(record);
}

std::filesystem::path cu_audit_file(const std::filesystem::path& data_dir,
                                    WallClock::time_point now) {
  return data_dir / kAuditFolder / ("audit-" + local_date(now) + ".jsonl");
}

std::optional<std::string> append_cu_audit_line(const std::filesystem::path& data_dir,
                                                WallClock::time_point now, std::string_view line) {
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
  return append_private_text(data_dir, kAuditFolder, cu_audit_file(data_dir, now).filename(), text,
                             done);
}

bool CuAuditWarnings::should_warn(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (last_ && now - *last_ < kEvery) return false;
  last_ = now;
  return true;
}

}  // namespace pelto::node_runtime::computer_use
