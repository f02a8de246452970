#include "node_runtime/domains/computer_use/cu_verify.hpp"

#include <algorithm>
#include <chrono>

#include "node_runtime/domains/computer_use/cu_find.hpp"
#include "node_runtime/domains/computer_use/cu_policy.hpp"
#include "node_runtime/domains/computer_use/gui_shared.hpp"
#include "node_runtime/domains/computer_use/surface_capture.hpp"

namespace pelto::node_runtime::computer_use {

namespace async = pelto::async;
using nlohmann::json;

namespace {

constexpr std::uint64_t kSettleDefaultMs = 1'500;
constexpr std::uint64_t kSettleMaxMs = 500;

}  // namespace

void ScreenshotRecords::remember(std::string hash, Recapture again) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return e.first == hash; });
  entries_.emplace_back(std::move(hash), std::move(again));
  while (entries_.size() > kRememberedScreenshots) entries_.pop_front();
}

std::optional<Recapture> ScreenshotRecords::find(std::string_view hash) const {
  std::lock_guard lock(mu_);
  for (const auto& [h, again] : entries_) {
    if (h == hash) return again;
  }
  return std::nullopt;
}

ScreenshotRecords& screenshot_records(CuDomain& domain) {
  std::call_once(domain.screenshots_made, [&] {
    if (!domain.screenshots) domain.screenshots = std::make_shared<ScreenshotRecords>();
  });
  return *domain.screenshots;
}

async::Task<NodeResult<json>> cu_verify(std::shared_ptr<CuDomain> domain, json params) {
  const auto timeout = whole_number(json_member(params, "timeoutMs")).value_or(kSettleDefaultMs);
  if (timeout > 0) {
    auto settle =
        domain->clock->sleep_for(std::chrono::milliseconds(std::min(timeout, kSettleMaxMs)));
    co_await std::move(settle);
  }
  if (const json* previous = json_member(params, "previousResult");
      previous && previous->is_object() && previous->value("success", json()) == json(false)) {
    co_return json{{"status", "failed"}, {"repairReason", "previous action reported failure"}};
  }
  const json* expectation_value = json_member(params, "expectation");
  const std::string expectation = expectation_value && expectation_value->is_string()
                                      ? expectation_value->get<std::string>()
                                      : "any_change";
  const json* query = json_member(params, "query");
  if (!query) query = json_member(params, "text");
  if (query && query->is_string()) {
    auto finding = cu_find(domain, json{{"query", *query}, {"maxResults", 3}});
    auto result = co_await std::move(finding);
    if (!result) co_return std::unexpected(result.error());
    const bool found = result->is_object() && result->value("found", json()) == json(true);
    co_return json{{"status", found ? "verified" : "failed"},
                   {"expectation", expectation},
                   {"repairReason",
                    found ? json() : json("expected text or element was not found after action")},
                   {"evidence", *result}};
  }
  if (const json* hash = json_member(params, "previousObservationHash");
      hash && hash->is_string() && !hash->get<std::string>().empty()) {
    const std::string previous = hash->get<std::string>();
    auto again = screenshot_records(*domain).find(previous);
    if (!again) {
      co_return json{
          {"status", "unverified"},
          {"expectation", expectation},
          {"repairReason", "referenced observation is not known to this node; observe again"},
          {"evidence",
           {{"previousObservationHash", previous},
            {"currentScreenshotHash", nullptr},
            {"changed", false}}}};
    }
    auto capturing = (*again)(domain);
    auto shot = co_await std::move(capturing);
    if (!shot) co_return std::unexpected(shot.error());
    const std::string current = screenshot_hash(shot->jpeg);
    const bool changed = current != previous;
    co_return json{
        {"status", changed ? "verified" : "unverified"},
        {"expectation", expectation},
        {"repairReason", changed ? json() : json("no visual change from referenced observation")},
        {"evidence",
         {{"previousObservationHash", previous},
          {"currentScreenshotHash", current},
          {"changed", changed}}}};
  }
  co_return json{{"status", "unverified"},
                 {"expectation", expectation},
                 {"repairReason",
                  "no verification evidence was provided; include query, text, or "
                  "previousObservationHash"},
                 {"evidence", "transport success only"}};
}

}  // namespace pelto::node_runtime::computer_use
