#include "common/async/task.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <thread>

#include "common/async/async_test_support.hpp"
#include "common/async/deadline.hpp"
#include "common/async/runtime.hpp"

namespace pelto::async::testing {
namespace {

TEST_F(AsyncTest, TaskHandleCancelJoinAndWait) {
  std::atomic<bool> observed{false};
  auto h = spawn(rt.executor(), co([&]() -> Task<void> {
                   try {
                     auto sleep = sleep_for(10s);
                     co_await std::move(sleep);
                   } catch (const boost::system::system_error&) {
                     observed = true;
                     throw;
                   }
                 }),
                 "sleeper");
  EXPECT_FALSE(h.finished());
  EXPECT_FALSE(h.wait_for(1ms));
  // A join that is itself cancelled leaves the task running.
  EXPECT_FALSE(rt.block_on(with_deadline(h.join(), 5ms)).has_value());
  EXPECT_FALSE(h.finished());

  std::thread([h]() mutable { h.cancel(); }).join();
  ASSERT_TRUE(rt.block_on(with_deadline(h.join(), 5s)).has_value());
  EXPECT_TRUE(h.finished());
  EXPECT_TRUE(h.wait_for(0ms));
  EXPECT_TRUE(observed);
  h.cancel();  // no effect once finished

  TaskHandle none;
  EXPECT_TRUE(none.finished());
  rt.block_on(none.join());
}

TEST_F(AsyncTest, PanickedTaskIsLoggedAndFinishes) {
  std::ostringstream out;
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(
      "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  spdlog::set_default_logger(logger);
  auto h = spawn(rt.executor(), co([]() -> Task<void> {
                   co_await yield();
                   throw std::runtime_error("boom");
                 }),
                 "worker");
  bool done = h.wait_for(5s);
  spdlog::set_default_logger(previous);
  ASSERT_TRUE(done);
  EXPECT_NE(out.str().find("worker task panicked: boom"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace pelto::async::testing
