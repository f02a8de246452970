#pragma once
// A provider's shell script run to completion: /bin/sh with the script and its arguments, an
// environment cleared but for PATH, HOME, TMPDIR and the request's pairs, nothing on standard
// input, interrupts forwarded to it, and the runner's failures told as the script's.

#include "tendril/core/adapter/platform_adapter.hpp"

namespace tendril::macos {

AdapterResult<ProviderScriptOutput> run_provider_script(const ProviderScriptRequest& request);

}  // namespace tendril::macos
