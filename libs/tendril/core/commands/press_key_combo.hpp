#pragma once
// The command that presses one key combination ("cmd+v") in whatever application has the
// keyboard focus: the text parsed into a key and its modifiers, quit shortcuts refused, the
// press delivered to no element under the desktop interaction lease (held around the press
// only), then the agent cursor follows the focused element's caret and the optional post-action
// wait watches the focused application.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/trace/session_trace.hpp"

namespace tendril {

inline constexpr std::uint64_t kKeyComboTimeoutMs = 5'000;
// The caret follow-up: samples 20 ms apart, each within 150 ms, for at most 240 ms; two
// agreeing samples are needed once 60 ms have passed.
inline constexpr std::uint64_t kCaretSampleGapMs = 20;
inline constexpr std::uint64_t kCaretSampleBudgetMs = 150;
inline constexpr std::uint64_t kCaretSettleMs = 60;
inline constexpr std::uint64_t kCaretFollowMs = 240;

// Blanks removed, lower-cased, split at "+": the last piece is the key, the others modifier
// names (cmd, ctrl, alt, shift and their synonyms). A lone capital letter gets shift.
AdapterResult<KeyCombo> parse_key_combo(std::string_view text);

AdapterResult<nlohmann::json> press_key_combo(const PlatformAdapter& adapter, std::string_view text,
                                              const CommandContext& context);

// Lets the agent cursor follow the focused element (of `pid`'s application, or of the system);
// never fails.
void cursor_presentation_for_focused(const PlatformAdapter& adapter, const CommandContext& context,
                                     std::optional<std::uint32_t> pid);

}  // namespace tendril
