#pragma once
// A package entry fed to the pull tokenizer in 8 KiB pieces, so worksheet
// parts are read as a stream and never held whole.

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/threads/work_pool.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"

namespace xlsx_engine {

inline constexpr std::size_t kPartReadBuffer = 8192;

// Inflates an entry on a helper thread a few blocks ahead of its reader, so
// inflating and tokenizing a large part overlap. The entry must not be used
// otherwise, nor its archive, until this is destroyed; destruction stops and
// joins the helper.
class InflateAhead {
 public:
  static constexpr std::size_t kBlock = 256 * 1024;
  static constexpr std::size_t kDepth = 4;

  explicit InflateAhead(ZipEntry& entry) : entry_(entry) {}
  InflateAhead(const InflateAhead&) = delete;
  InflateAhead& operator=(const InflateAhead&) = delete;
  ~InflateAhead() {
    {
      std::lock_guard lock(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    if (helper_.joinable()) helper_.join();
  }

  // False when the engine's pool has no thread to spare: the entry is then
  // read in line.
  bool start() {
    auto helper = engine_pool().try_start([this] { inflate(); });
    if (!helper) return false;
    helper_ = std::move(*helper);
    return true;
  }

  // The same results as the entry's own read, in the same order.
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t capacity) {
    while (taken_ == current_.size) {
      if (current_.end) {
        if (current_.error) return std::unexpected(*current_.error);
        return 0;
      }
      std::unique_lock lock(lock_);
      changed_.wait(lock, [&] { return !ready_.empty(); });
      spare_ = std::move(current_.data);
      current_ = std::move(ready_.front());
      ready_.pop_front();
      taken_ = 0;
      lock.unlock();
      changed_.notify_all();
    }
    const std::size_t n = std::min(capacity, current_.size - taken_);
    std::memcpy(buffer, current_.data.data() + taken_, n);
    taken_ += n;
    return n;
  }

 private:
  struct Block {
    std::vector<char> data;
    std::size_t size = 0;
    bool end = false;  // the entry's last bytes, or its fault, came before
    std::optional<std::string> error;
  };

  void inflate() {
    while (true) {
      Block block;
      {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return stop_ || ready_.size() < kDepth; });
        if (stop_) return;
        block.data = std::move(spare_);
      }
      try {
        block.data.resize(kBlock);
      } catch (const std::exception& e) {
        block.end = true;
        block.error = e.what();
      }
      while (!block.end && block.size < kBlock) {
        auto n = entry_.read(block.data.data() + block.size, kBlock - block.size);
        if (!n) {
          block.end = true;
          block.error = n.error().message;
          break;
        }
        if (*n == 0) {
          block.end = true;
          break;
        }
        block.size += *n;
      }
      const bool end = block.end;
      {
        std::lock_guard lock(lock_);
        ready_.push_back(std::move(block));
      }
      changed_.notify_all();
      if (end) return;
    }
  }

  ZipEntry& entry_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Block> ready_;
  std::vector<char> spare_;
  bool stop_ = false;
  Block current_;  // the reader's own
  std::size_t taken_ = 0;
  JobHandle helper_;
};

// The entry's inflated bytes as a tokenizer source. The entry must outlive the source. With
// `bounded`, bytes past the declared size fail the read instead of being passed on. With
// `ahead`, a large entry is inflated on a helper thread (see InflateAhead).
inline XmlReader::Source entry_byte_source(ZipEntry& entry, bool bounded = true,
                                           bool ahead = false) {
  auto delivered = std::make_shared<std::uint64_t>(0);
  std::shared_ptr<InflateAhead> helper;
  constexpr std::uint64_t kAheadFrom = 4 * InflateAhead::kBlock;
  if (ahead && entry.declared_size() >= kAheadFrom) {
    helper = std::make_shared<InflateAhead>(entry);
    if (!helper->start()) helper.reset();
  }
  return [&entry, delivered, bounded, helper](
             char* buffer, std::size_t capacity) -> std::expected<std::size_t, std::string> {
    std::size_t got = 0;
    if (helper) {
      auto n = helper->read(buffer, capacity);
      if (!n) return std::unexpected(std::move(n.error()));
      got = *n;
    } else {
      auto n = entry.read(buffer, capacity);
      if (!n) return std::unexpected(n.error().message);
      got = *n;
    }
    *delivered += got;
    if (bounded && *delivered > entry.declared_size()) {
      return std::unexpected(std::string("ZIP entry inflates past the size it declares."));
    }
    return got;
  };
}

// The entry must outlive the reader; `bounded` and `ahead` as for entry_byte_source.
inline XmlReader entry_xml_reader(ZipEntry& entry, bool bounded = true, bool ahead = false) {
  return XmlReader(entry_byte_source(entry, bounded, ahead), kPartReadBuffer);
}

}  // namespace xlsx_engine
