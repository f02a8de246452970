#include "tendril/core/commands/selector.hpp"

#include <string>

#include "tendril/core/model/match_text.hpp"

namespace tendril {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

AdapterResult<LocatorQuery> parse_selector(std::string_view text) {
  const auto colon = text.find(':');
  const std::string_view role = trim(text.substr(0, colon));
  const std::string_view rest =
      colon == std::string_view::npos ? std::string_view{} : trim(text.substr(colon + 1));
  LocatorQuery query;
  if (!role.empty()) query.role = std::string(role);
  if (!rest.empty()) {
    std::string normalized = normalize_match_text(rest);
    if (!normalized.empty()) query.text = std::move(normalized);
  }
  if (!query.role && !query.text) {
    return std::unexpected(with_suggestion(
        adapter_error(ErrorCode::InvalidArgs, "Selector must constrain at least role or text"),
        kSelectorSuggestion));
  }
  return query;
}

void poll_pause(const Deadline& deadline) {
  sleep_within_deadline(deadline, kSelectorPollMs * 1'000'000);
}

}  // namespace tendril
