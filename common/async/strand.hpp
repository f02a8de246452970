// The strand a task of its own runs on.
#pragma once

#include "common/async/task.hpp"

namespace pelto::async {

// A new strand on `ex`. On a runtime's own executor it is a strand of the pool beneath it, which
// an Executor holds in place: a strand over an Executor does not fit there, so every copy,
// preference and work guard of it, as each wait and completion makes, would allocate. Any other
// executor, a strand among them, is wrapped as make_strand does.
Executor new_strand(const Executor& ex);

}  // namespace pelto::async
