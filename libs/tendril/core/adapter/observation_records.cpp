#include "tendril/core/adapter/observation_records.hpp"

namespace tendril {

AdapterError live_evidence_incomplete_error() {
  return with_details(
      adapter_error(ErrorCode::AppUnresponsive, "Live element evidence was incomplete"),
      nlohmann::json{{"complete", false}, {"kind", "live_element_evidence"}, {"retryable", true}});
}

}  // namespace tendril
