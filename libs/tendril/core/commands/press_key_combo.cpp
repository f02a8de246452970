#include "tendril/core/commands/press_key_combo.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <utility>

#include "tendril/core/actions/cursor_presentation.hpp"
#include "tendril/core/commands/selector_wait.hpp"

namespace tendril {

namespace {

using nlohmann::json;

constexpr std::array<std::pair<std::string_view, std::uint8_t>, 10> kModifierNames = {{
    {"cmd", 0},
    {"command", 0},
    {"meta", 0},
    {"super", 0},
    {"win", 0},
    {"ctrl", 1},
    {"control", 1},
    {"alt", 2},
    {"option", 2},
    {"shift", 3},
}};
constexpr std::array<std::string_view, 4> kModifiers = {"cmd", "ctrl", "alt", "shift"};

std::string lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// What the press reported: its action name, the steps the platform listed and its delivery.
OperationReport report_of(const DispatchOutcome& outcome) {
  OperationReport report = operation_report_new(
      outcome.report.is_object() ? outcome.report.value("action", "press") : "press");
  report.disposition = outcome.delivery;
  const json* steps = outcome.report.is_object() && outcome.report.contains("steps")
                          ? &outcome.report.at("steps")
                          : nullptr;
  if (steps && steps->is_array()) {
    for (const json& s : *steps) {
      if (!s.is_object() || !s.contains("label") || !s.at("label").is_string()) continue;
      OperationStep step;
      step.label = s.at("label").get<std::string>();
      const std::string outcome_name = s.value("outcome", "attempted");
      step.outcome = outcome_name == "succeeded" ? StepOutcome::Succeeded
                     : outcome_name == "skipped" ? StepOutcome::Skipped
                                                 : StepOutcome::Attempted;
      const std::string mechanism = s.value("mechanism", "");
      if (mechanism == "physical_synthetic") step.mechanism = StepMechanism::PhysicalSynthetic;
      if (mechanism == "semantic_api") step.mechanism = StepMechanism::SemanticApi;
      if (s.contains("verified") && s.at("verified").is_boolean())
        step.verified = s.at("verified").get<bool>();
      report.steps.push_back(std::move(step));
    }
  }
  return report;
}

bool same_sample(const std::optional<FocusedElement>& a, const std::optional<FocusedElement>& b) {
  const std::optional<Rect> ra = a ? a->bounds : std::nullopt;
  const std::optional<Rect> rb = b ? b->bounds : std::nullopt;
  if (!ra || !rb) return !ra && !rb;
  return ra->x == rb->x && ra->y == rb->y && ra->width == rb->width && ra->height == rb->height;
}

}  // namespace

AdapterResult<KeyCombo> parse_key_combo(std::string_view text) {
  std::string compact;
  for (const char c : text) {
    if (c != ' ') compact.push_back(c);
  }
  const std::string lowered = lower(compact);
  std::vector<std::string_view> pieces;
  std::string_view rest = lowered;
  for (;;) {
    const auto plus = rest.find('+');
    pieces.push_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  KeyCombo combo;
  combo.key = std::string(pieces.back());
  if (combo.key.empty()) {
    return std::unexpected(not_delivered(adapter_error(ErrorCode::InvalidArgs, "Empty key combo")));
  }
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const auto known = std::find_if(kModifierNames.begin(), kModifierNames.end(),
                                    [&](const auto& m) { return m.first == pieces[i]; });
    if (known == kModifierNames.end()) {
      return std::unexpected(not_delivered(
          adapter_error(ErrorCode::InvalidArgs, fmt::format("Unknown modifier: '{}'", pieces[i]))));
    }
    combo.modifiers.emplace_back(kModifiers[known->second]);
  }
  if (combo.modifiers.empty() && compact.size() == 1 && compact[0] >= 'A' && compact[0] <= 'Z')
    combo.modifiers.emplace_back("shift");
  return combo;
}

AdapterResult<json> press_key_combo(const PlatformAdapter& adapter, std::string_view text,
                                    const CommandContext& context) {
  if (auto ok = prepare_post_action_wait(context); !ok) return std::unexpected(ok.error());
  auto combo = parse_key_combo(text);
  if (!combo) return std::unexpected(std::move(combo.error()));
  if (adapter.is_quit_shortcut(*combo)) {
    return std::unexpected(policy_denied_error(
        fmt::format("Key combo '{}' is blocked for safety; pass --force to override", text), false,
        true));
  }
  auto deadline = bounded_deadline(kKeyComboTimeoutMs);
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  auto lease = adapter.inherited_interaction_lease(*deadline);
  if (!lease) return std::unexpected(std::move(lease.error()));
  DispatchRequest press;
  press.action = press_action(*combo);
  press.allow_focus_change = true;
  press.allow_cursor_move = context.allow_cursor_move;
  auto done = adapter.perform_element_action(press, *deadline);
  *lease = InteractionLease{};
  if (!done) return std::unexpected(std::move(done.error()));
  cursor_presentation_for_focused(adapter, context, std::nullopt);
  return apply_post_action_wait(serialize_operation_report(report_of(*done)), std::nullopt,
                                std::nullopt, adapter, context);
}

void cursor_presentation_for_focused(const PlatformAdapter& adapter, const CommandContext& context,
                                     std::optional<std::uint32_t> pid) {
  if (!context.cursor.enabled) return;
  const Instant start = monotonic_now();
  std::optional<std::optional<FocusedElement>> previous;
  std::optional<std::optional<FocusedElement>> chosen;
  for (;;) {
    auto d = bounded_deadline(kCaretSampleBudgetMs);
    if (!d) break;
    auto sample = adapter.focused_element(pid, *d);
    if (!sample) {
      const ErrorCode code = sample.error().code;
      if (code == ErrorCode::ActionNotSupported || code == ErrorCode::PlatformNotSupported) return;
      break;
    }
    const auto t = saturating_sub(monotonic_now(), start);
    if (t >= Duration::from_ms(kCaretFollowMs) ||
        (t >= Duration::from_ms(kCaretSettleMs) && previous && same_sample(*previous, *sample))) {
      chosen = std::move(*sample);
      break;
    }
    previous = std::move(*sample);
    sleep_for(Duration::from_ms(kCaretSampleGapMs));
  }
  if (!chosen) chosen = std::move(previous);
  if (!chosen) return;
  const std::optional<Rect> bounds = *chosen ? (*chosen)->bounds : std::nullopt;
  const double x = bounds ? bounds->x : 0;
  const double y = bounds ? bounds->y + bounds->height / 2 : 0;
  auto instruction = cursor_point_instruction(context.cursor, false, x, y);
  if (instruction) {
    *instruction = cursor_target_instruction(std::move(*instruction), bounds);
    instruction->phase = CursorOverlayPhase::CaretFollow;
  }
  (void)cursor_presentation_request(adapter, context.cursor, instruction);
}

}  // namespace tendril
