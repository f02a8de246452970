#pragma once
// Whether a process instance owns the TCP listener on a loopback port, so that a DevTools
// endpoint found there is confirmed as the target application's own and not another
// process's.

#include <cstdint>

#include "platform/desktop/system/processes.hpp"
#include "tendril/core/model/records.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril::macos {

// True when the instance the target names owns an IPv4 TCP socket listening on 127.0.0.1 at
// `port`, and still runs as that instance once its descriptors have been looked through.
AdapterResult<bool> devtools_listener_owner(pelto::desktop::ProcessTable& table,
                                            const ProcessTarget& target, std::uint16_t port,
                                            const Deadline& deadline);

}  // namespace tendril::macos
