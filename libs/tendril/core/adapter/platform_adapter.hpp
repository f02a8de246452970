#pragma once
// The one interface through which the core observes and acts on the desktop, in four
// groups (observation, actions, input, system), each an interface of its own in its own header so
// that an adapter held as PlatformAdapter can be narrowed to one group. Operations with a body
// are the defaults the core supplies; the others the platform implements. Every operation that
// touches the live system takes the command's deadline last and answers by it.

#include "tendril/core/adapter/action_adapter.hpp"
#include "tendril/core/adapter/input_adapter.hpp"
#include "tendril/core/adapter/observation_adapter.hpp"
#include "tendril/core/adapter/system_adapter.hpp"

namespace tendril {

class PlatformAdapter : public ObservationAdapter,
                        public ActionAdapter,
                        public InputAdapter,
                        public SystemAdapter {};

}  // namespace tendril
