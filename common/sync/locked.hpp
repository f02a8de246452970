#pragma once
// Reading shared state whole under its lock, to use it after the lock is released
// (a handler called without holding the lock, a getter's copy).

#include <mutex>

namespace pelto::sync {

template <class T, class Mutex>
T locked_copy(Mutex& mutex, const T& value) {
  std::lock_guard lock(mutex);
  return value;
}

}  // namespace pelto::sync
