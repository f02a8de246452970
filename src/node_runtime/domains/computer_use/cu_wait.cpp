#include "node_runtime/domains/computer_use/cu_wait.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "node_runtime/domains/computer_use/cu_find.hpp"
#include "node_runtime/domains/computer_use/cu_policy.hpp"
#include "node_runtime/domains/computer_use/gui_shared.hpp"
#include "node_runtime/domains/computer_use/surface_capture.hpp"

namespace pelto::node_runtime::computer_use {

namespace async = pelto::async;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::optional<std::string> text(const json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool found(const json& result) {
  return result.is_object() && result.value("found", json()) == json(true);
}

}  // namespace

async::Task<NodeResult<json>> cu_wait(std::shared_ptr<CuDomain> domain, json params) {
  const json* timeout = json_member(params, "timeoutMs");
  const auto given = whole_number(timeout ? timeout : json_member(params, "waitMs"));
  const std::uint64_t t = given && *given <= kWaitMaxMs ? *given
                          : given                       ? kWaitMaxMs
                                                        : kWaitDefaultMs;
  auto& clock = *domain->clock;
  const auto deadline = clock.now() + std::chrono::milliseconds(t);
  const auto mode = text(json_member(params, "mode"));
  const auto query = text(json_member(params, "query"));

  if (mode && (*mode == "idle" || *mode == "stable" || *mode == "settle")) {
    const std::uint64_t stable =
        std::min(t, whole_number(json_member(params, "stableForMs")).value_or(kStableDefaultMs));
    const std::string target = text(json_member(params, "target")).value_or("screen");
    const auto quality = screenshot_quality(params);
    const auto start = clock.now();
    std::optional<std::string> previous;
    std::uint64_t changed_at = 0;
    while (clock.now() < deadline) {
      auto capturing =
          capture_surface(target, 1'150'000, capture_faces(domain->platform), 1'280, quality);
      auto shot = co_await std::move(capturing);
      if (!shot) co_return std::unexpected(shot.error());
      const std::string hash = screenshot_hash(shot->jpeg);
      const auto elapsed = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
      if (!previous || hash != *previous) {
        previous = hash;
        changed_at = elapsed;
      } else if (elapsed - changed_at >= stable) {
        co_return json{{"success", true},
                       {"status", "stable"},
                       {"stableForMs", stable},
                       {"screenshotHash", hash}};
      }
      auto pause = clock.sleep_for(200ms);
      co_await std::move(pause);
    }
    co_return json{
        {"success", false},
        {"status", "timeout"},
        {"repairReason", "screen did not settle before timeout; it may be animating or streaming"},
        {"timeoutMs", t}};
  }

  if (query) {
    const auto role = text(json_member(params, "role"));
    while (clock.now() < deadline) {
      json ask = {{"query", *query}, {"role", role ? json(*role) : json()}, {"maxResults", 3}};
      auto finding = cu_find(domain, std::move(ask));
      auto result = co_await std::move(finding);
      if (!result) co_return std::unexpected(result.error());
      if (found(*result)) {
        co_return json{{"success", true}, {"status", "matched"}, {"evidence", *result}};
      }
      auto pause = clock.sleep_for(250ms);
      co_await std::move(pause);
    }
    co_return json{{"success", false},
                   {"status", "timeout"},
                   {"repairReason", "wait condition was not observed before timeout"},
                   {"timeoutMs", t}};
  }

  auto pause = clock.sleep_for(std::chrono::milliseconds(t));
  co_await std::move(pause);
  co_return json{{"success", true}, {"waitMs", t}, {"status", "elapsed"}};
}

}  // namespace pelto::node_runtime::computer_use
