#include "node_runtime/domains/computer_use/commands/verify.hpp"

#include <algorithm>
#include <chrono>

#include "node_runtime/domains/computer_use/commands/find.hpp"
#include "node_runtime/domains/computer_use/observe/surface_capture.hpp"

namespace pelto::node_runtime::computer_use {

namespace async = pelto::async;
using nlohmann::json;

namespace {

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

NodeResult<VerifyRequest> read_verify_request(const MethodParams& p) {
  VerifyRequest r;
  r.settle_ms = p.count("timeoutMs").value_or(r.settle_ms);
  if (const json* previous = p.member("previousResult"); previous && previous->is_object()) {
    const json* success = MethodParams(*previous).member("success");
    r.previous_failed = success && success->is_boolean() && !success->get<bool>();
  }
  r.expectation = p.text("expectation").value_or(r.expectation);
  // `text` stands in for a `query` that is absent, not for one that is no text.
  r.query = p.member("query") ? p.text("query") : p.text("text");
  if (auto hash = p.text("previousObservationHash"); hash && !hash->empty()) {
    r.previous_hash = std::move(hash);
  }
  return r;
}

async::Task<NodeResult<json>> cu_verify(std::shared_ptr<CuDomain> domain, VerifyRequest r) {
  if (r.settle_ms > 0) {
    auto settle =
        domain->clock->sleep_for(std::chrono::milliseconds(std::min(r.settle_ms, kSettleMaxMs)));
    co_await std::move(settle);
  }
  if (r.previous_failed) {
    co_return json{{"status", "failed"}, {"repairReason", "previous action reported failure"}};
  }
  const std::string& expectation = r.expectation;
  if (r.query) {
    auto finding = cu_find(domain, find_text(*r.query));
    auto result = co_await std::move(finding);
    if (!result) co_return std::unexpected(result.error());
    const bool found = result->is_object() && result->value("found", json()) == json(true);
    co_return json{{"status", found ? "verified" : "failed"},
                   {"expectation", expectation},
                   {"repairReason",
                    found ? json() : json("expected text or element was not found after action")},
                   {"evidence", *result}};
  }
  if (r.previous_hash) {
    const std::string& previous = *r.previous_hash;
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
