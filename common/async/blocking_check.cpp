#include "common/async/blocking_check.hpp"

#if PELTO_BLOCKING_CHECK
#include <fmt/format.h>
#include <unistd.h>

#if PELTO_STACKTRACE_BACKTRACE
// Symbol names come from the executable's own tables, without debugging information.
#define BOOST_STACKTRACE_USE_BACKTRACE
#endif
#include <boost/stacktrace.hpp>
#include <cstdlib>
#include <string>
#endif

namespace pelto::async {

namespace {
thread_local bool tl_runtime_thread = false;
}  // namespace

RuntimeThreadMark::RuntimeThreadMark() : previous_(tl_runtime_thread) { tl_runtime_thread = true; }
RuntimeThreadMark::~RuntimeThreadMark() { tl_runtime_thread = previous_; }

bool on_runtime_thread() { return tl_runtime_thread; }

#if PELTO_BLOCKING_CHECK
void check_may_block(std::string_view call, std::source_location where) {
  if (!tl_runtime_thread) return;
  // Written straight to the descriptor: the loggers may be gone or buffering, and this ends
  // the process.
  std::string text =
      fmt::format("blocking call {} on a runtime thread, at {}:{}; run it through run_blocking\n",
                  call, where.file_name(), where.line());
  text += boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::abort();
}
#endif

}  // namespace pelto::async
