#pragma once
// Shared by the invocation, audit, device-list and domain tests: requests as a domain gets
// them, a small command domain, a session link that records what it sends, and audit file
// readers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/async/blocking.hpp"
#include "common/async/cancellation_token.hpp"
#include "common/async/deadline.hpp"
#include "common/async/reply_slot.hpp"
#include "common/async/runtime.hpp"
#include "common/json/json.hpp"
#include "node_runtime/gateway/session_link.hpp"
#include "node_runtime/invoke/audit_log.hpp"
#include "node_runtime/invoke/command_handler.hpp"

namespace pelto::node_runtime::testing {

using namespace std::chrono_literals;

// test.echo answers its params; test.sleep waits params.ms on a timer (cancellable);
// test.block holds a blocking-pool thread for params.ms (not cancellable);
// test.fail ends with a domain Timeout; test.throw throws; fs.stat echoes (limited as "fs");
// test.watch waits for the token and ends with Cancelled like the system domain.
// An invocation of `command` as a domain receives it.
inline InvokeRequest request_for(std::string command, nlohmann::json params = nullptr,
                                 std::optional<std::uint64_t> timeout_ms = std::nullopt) {
  InvokeRequest request;
  request.command = std::move(command);
  request.params = std::move(params);
  request.timeout_ms = timeout_ms;
  return request;
}

class TestDomain : public CommandHandler {
 public:
  std::vector<std::string> commands() const override {
    return {"test.echo",  "test.sleep", "test.block", "test.fail",
            "test.throw", "fs.stat",    "test.watch"};
  }

  pelto::async::Task<CommandResult> handle(InvokeRequest request,
                                           pelto::async::CancellationToken token) override {
    const std::string& command = request.command;
    const nlohmann::json& params = request.params;
    if (command == "test.watch") {
      ++waits_begun;
      auto wait = token.cancelled();
      co_await std::move(wait);
      co_return std::unexpected(NodeError::cancelled(command + " cancelled by node.invoke.cancel"));
    }
    if (command == "test.sleep") {
      const auto ms = params.value("ms", 0);
      ++waits_begun;
      auto sleep = pelto::async::sleep_for(std::chrono::milliseconds(ms));
      co_await std::move(sleep);
      co_return nlohmann::json{{"slept", ms}};
    }
    if (command == "test.block") {
      const auto ms = params.value("ms", 0);
      std::function<void()> hold = [this, ms] {
        ++waits_begun;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      };
      auto holding = pelto::async::run_blocking(std::move(hold));
      co_await std::move(holding);
      co_return nlohmann::json{{"blocked", ms}};
    }
    if (command == "test.fail") co_return std::unexpected(NodeError::timeout("took too long"));
    if (command == "test.throw") throw std::runtime_error("boom");
    co_return params;
  }

  // test.sleep, test.block and test.watch count here once their wait has begun.
  std::atomic<int> waits_begun{0};
};

// Records every text sent; the test answers node.list requests through `reply`.
class FakeLink : public SessionLink {
 public:
  pelto::async::Task<SendResult> send_text(std::string text) override {
    bool fail;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(std::move(text));
      fail = fail_sends_;
      cv_.notify_all();
    }
    if (fail) co_return std::unexpected(std::string("WebSocket sink not available"));
    co_return SendResult{};
  }

  pelto::async::Task<bool> expect_response(std::string id,
                                           pelto::async::ReplySlot<nlohmann::json> slot) override {
    std::lock_guard lock(mutex_);
    expected_.insert_or_assign(std::move(id), std::move(slot));
    co_return true;
  }

  pelto::async::Task<void> forget_response(std::string id) override {
    std::lock_guard lock(mutex_);
    expected_.erase(id);
    forgotten_.push_back(std::move(id));
    co_return;
  }

  void fail_sends(bool fail) {
    std::lock_guard lock(mutex_);
    fail_sends_ = fail;
  }

  std::vector<nlohmann::json> sent() const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& t : sent_) out.push_back(nlohmann::json::parse(t));
    return out;
  }
  std::vector<std::string> sent_texts() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool wait_sent(std::size_t count, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
  }
  std::vector<std::string> forgotten() const {
    std::lock_guard lock(mutex_);
    return forgotten_;
  }
  // Delivers `value` to the waiting request with this id; false when none waits.
  bool reply(const std::string& id, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    auto it = expected_.find(id);
    if (it == expected_.end()) return false;
    it->second.set(std::move(value));
    expected_.erase(it);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> sent_;
  std::map<std::string, pelto::async::ReplySlot<nlohmann::json>> expected_;
  std::vector<std::string> forgotten_;
  bool fail_sends_ = false;
};

// Until the logger's writer has written every line on its way; false past `bound`.
inline bool audit_flushed(pelto::async::Runtime& rt, AuditLogger& audit,
                          std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  return rt.block_on(audit.flush(bound));
}

// Every line of every audit file in `dir`, parsed; a line that is not JSON fails the test.
inline std::vector<nlohmann::json> audit_lines(const std::filesystem::path& dir) {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      auto parsed = pelto::json::parse_nlohmann(line);
      EXPECT_TRUE(parsed.has_value()) << line;
      if (parsed) out.push_back(std::move(*parsed));
    }
  }
  return out;
}

inline std::size_t audit_lines_for(const std::filesystem::path& dir, std::string_view command) {
  std::size_t n = 0;
  for (const auto& line : audit_lines(dir)) {
    if (line.value("command", "") == command) ++n;
  }
  return n;
}

}  // namespace pelto::node_runtime::testing
