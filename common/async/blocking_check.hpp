// Runtime threads never block. A thread that runs a Runtime carries a mark for as long as it
// does, and the calls that may block (the files Env, fsync, child waits, synchronous DevTools
// calls) check it first, the way Chromium's ScopedBlockingCall does. In builds with
// PELTO_BLOCKING_CHECK (every build that builds the tests) such a call on a marked thread
// aborts, naming the call and printing the stack that made it; elsewhere the check is an
// empty inline function and costs nothing.
#pragma once

#include <source_location>
#include <string_view>

namespace pelto::async {

// Marks the constructing thread as a runtime thread until the mark is dropped.
class RuntimeThreadMark {
 public:
  RuntimeThreadMark();
  ~RuntimeThreadMark();
  RuntimeThreadMark(const RuntimeThreadMark&) = delete;
  RuntimeThreadMark& operator=(const RuntimeThreadMark&) = delete;

 private:
  bool previous_;
};

// True on a thread that carries the mark.
bool on_runtime_thread();

#if PELTO_BLOCKING_CHECK
inline constexpr bool kBlockingCheck = true;
// Aborts when the calling thread carries the mark: `call` names what would block, `where`
// is the line that asked, and the stack that led there follows on standard error.
void check_may_block(std::string_view call,
                     std::source_location where = std::source_location::current());
#else
inline constexpr bool kBlockingCheck = false;
inline void check_may_block(std::string_view,
                            std::source_location = std::source_location::current()) {}
#endif

}  // namespace pelto::async
