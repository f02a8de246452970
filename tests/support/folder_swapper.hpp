#pragma once
// Test-only: another process's race on the disk, played by a thread that exchanges two
// entries (a folder and a link to somewhere else) with renameat2(RENAME_EXCHANGE) over and
// over until it is dropped.

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace pelto::test {

class FolderSwapper {
 public:
  FolderSwapper(std::filesystem::path a, std::filesystem::path b)
      : a_(std::move(a)), b_(std::move(b)), thread_([this] {
          while (!stop_.load()) {
            if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) {
              ++swaps_;
            }
          }
        }) {}
  // Stops and leaves both entries where they began.
  ~FolderSwapper() {
    stop_ = true;
    thread_.join();
    if (swaps_.load() % 2 != 0) {
      (void)::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
    }
  }
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  int swaps() const { return swaps_.load(); }

 private:
  std::filesystem::path a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

}  // namespace pelto::test
