#pragma once
// cu_verify: whether an action had its effect, from the element finder (a text to find) or from
// the screen (has it changed since a screenshot this node returned?). A screen is compared like
// with like: every screenshot the node hands out is remembered by its hash with the way to take
// it again (its surface, limits, quality and redaction), and only that is retaken; a hash the
// node never returned is not guessed at.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/async/task.hpp"
#include "node_runtime/domains/computer_use/commands/domain_state.hpp"
#include "node_runtime/domains/computer_use/observe/screenshot.hpp"
#include "node_runtime/invoke/method_params.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::size_t kRememberedScreenshots = 32;

// Takes a remembered screenshot again, as it was taken.
using Recapture =
    std::function<pelto::async::Task<NodeResult<EncodedScreenshot>>(std::shared_ptr<CuDomain>)>;

// The last kRememberedScreenshots screenshots by hash; the oldest goes first.
class ScreenshotRecords {
 public:
  void remember(std::string hash, Recapture again);
  std::optional<Recapture> find(std::string_view hash) const;

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, Recapture>> entries_;
};

// The domain's table (made on first use).
ScreenshotRecords& screenshot_records(CuDomain& domain);

// What a verification is asked: how long the screen is given to settle (`timeoutMs`, 1,500 by
// default, at most 500 waited), whether the previous action reported failure, the expectation,
// a text to find (`query`, else `text`, when a text), or a screenshot's hash.
struct VerifyRequest {
  std::uint64_t settle_ms = 1'500;
  bool previous_failed = false;
  std::string expectation = "any_change";
  std::optional<std::string> query;
  std::optional<std::string> previous_hash;  // not empty
};
NodeResult<VerifyRequest> read_verify_request(const MethodParams& params);

pelto::async::Task<NodeResult<nlohmann::json>> cu_verify(std::shared_ptr<CuDomain> domain,
                                                         VerifyRequest request);

}  // namespace pelto::node_runtime::computer_use
