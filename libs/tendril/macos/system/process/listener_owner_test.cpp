#include "tendril/macos/system/process/listener_owner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>

#include "tendril/macos/system/process/process_identity.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace tendril::macos {
namespace {

namespace dt = pelto::desktop;

constexpr const char* kPython = "/usr/bin/python3";

// A Python child listening on 127.0.0.1, 0.0.0.0 and ::1, each at a port of its own, which it
// writes to a file once all three listen.
constexpr const char* kListeners = R"(
import os, socket, sys, time
def listen(family, host):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.bind((host, 0))
    s.listen()
    return s
held = [listen(socket.AF_INET, '127.0.0.1'), listen(socket.AF_INET, '0.0.0.0'),
        listen(socket.AF_INET6, '::1')]
with open(sys.argv[1] + '.part', 'w') as f:
    f.write(' '.join(str(s.getsockname()[1]) for s in held))
os.rename(sys.argv[1] + '.part', sys.argv[1])
time.sleep(600)
)";

class ListenerOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kPython, X_OK) != 0) {
      if (pelto::test::peers_required()) FAIL() << kPython << " is required";
      GTEST_SKIP() << kPython << " is missing";
    }
    const std::string ports_file = (dir_ / "ports").string();
    const char* argv[] = {kPython, "-c", kListeners, ports_file.c_str(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, kPython, nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    ASSERT_TRUE(
        pelto::test::eventually([&] { return dir_.exists("ports"); }, std::chrono::seconds(30)));
    std::ifstream(ports_file) >> loopback_ >> any_ >> ipv6_;
    auto token = process_instance_token(*dt::system_process_table(), pid_);
    ASSERT_TRUE(token && *token);
    target_ = {static_cast<std::uint32_t>(pid_), **token};
  }
  void TearDown() override {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  AdapterResult<bool> owner(dt::ProcessTable& table, std::uint16_t port, std::uint64_t ms = 5'000) {
    return devtools_listener_owner(table, target_, port, deadline_after_ms(ms).value());
  }

  pelto::test::TempDir dir_;
  pid_t pid_ = 0;
  std::uint16_t loopback_ = 0, any_ = 0, ipv6_ = 0;
  ProcessTarget target_;
};

TEST_F(ListenerOwner, OnlyAnIpv4LoopbackListenerOfTheInstanceCounts) {
  auto& table = *dt::system_process_table();
  EXPECT_EQ(owner(table, loopback_), true);
  EXPECT_EQ(owner(table, any_), false);
  EXPECT_EQ(owner(table, ipv6_), false);
  EXPECT_EQ(owner(table, static_cast<std::uint16_t>(loopback_ ^ 1)), false);
  ProcessTarget other = target_;
  other.pid = static_cast<std::uint32_t>(::getpid());  // this process, under the child's token
  EXPECT_EQ(devtools_listener_owner(table, other, loopback_, deadline_after_ms(5'000).value()),
            false);
}

TEST_F(ListenerOwner, AnInstanceReplacedBeforeOrDuringTheScanIsNotTheOwner) {
  auto before = std::make_shared<dt::FaultyProcessTable>(dt::system_process_table());
  before->restart(pid_);
  EXPECT_EQ(owner(*before, loopback_), false);
  // The pid names another process once its descriptors were listed: the listener found is not
  // the instance's.
  auto during = std::make_shared<dt::FaultyProcessTable>(dt::system_process_table());
  during->restart_after_descriptor_list(pid_);
  EXPECT_EQ(owner(*during, loopback_), false);
  EXPECT_EQ(owner(*during, loopback_), false);  // and stays another one
}

TEST_F(ListenerOwner, RefusesAPidOutOfRangeAndAnExpiredDeadline) {
  auto& table = *dt::system_process_table();
  auto late = owner(table, loopback_, 0);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ErrorCode::Timeout);
  EXPECT_EQ(late.error().message, "Checking the DevTools listener owner");
  EXPECT_EQ(late.error().suggestion, "The target application may be busy or unresponsive");
  ProcessTarget huge = target_;
  huge.pid = 2'147'483'648u;
  auto out_of_range =
      devtools_listener_owner(table, huge, loopback_, deadline_after_ms(5'000).value());
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().code, ErrorCode::Internal);
  EXPECT_EQ(out_of_range.error().message, "Process id exceeds the macOS pid range");
}

}  // namespace
}  // namespace tendril::macos
