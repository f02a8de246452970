// Reading invocation payloads: the gateway's params and node.invoke.request events.

#include <cstdint>
#include <string>

#include "common/json/json.hpp"
#include "fuzz_support.hpp"
#include "node_runtime/gateway/invoke.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelto::node_runtime;
  auto payload = pelto::json::parse_nlohmann(pelto::fuzz::as_text(data, size));
  if (!payload) return 0;
  const nlohmann::json copy = *payload;
  const auto request = invoke_request_parse(std::move(*payload), "fallback-id");
  if (!copy.is_object() && request.id != "fallback-id") {
    pelto::fuzz::fail("a payload that is not an object lost the fallback id");
  }
  // The parsed request goes out in an answer: it must be writable.
  InvokeOutcome outcome{true, request.params, std::nullopt};
  (void)pelto::json::dump(invoke_result_params(request.id, request.node_id, outcome));
  return 0;
}
