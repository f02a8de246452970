#include "node_runtime/domains/process/process_domain.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "common/async/runtime.hpp"
#include "node_runtime/domains/process/process_list.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/node_runtime/approvals/approval_test_support.hpp"
#include "tests/support/node_runtime/gateway/invoke_test_support.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::process {
namespace {

using approvals::testing::ApprovalRig;
using approvals::testing::start;
using desktop::ProcessRecord;
using nlohmann::json;
using testing::request_for;

std::string output_of(const std::string& command) { return pelto::test::run_command(command).out; }

// A real child process, killed and reaped at the end.
struct Child {
  explicit Child(std::vector<std::string> argv) {
    pid = ::fork();
    if (pid == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The signal that ended it, or 0 while it runs.
  int ended_by() {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return 0;
    pid = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  pid_t pid = -1;
};

// A process table the test scripts.
class ScriptedTable final : public desktop::ProcessTable {
 public:
  desktop::DesktopResult<std::vector<ProcessRecord>> list(bool) override { return records; }
  desktop::DesktopResult<std::optional<ProcessRecord>> read(std::int32_t pid, bool) override {
    for (const auto& r : records) {
      if (r.pid == pid) return r;
    }
    return std::nullopt;
  }
  std::uint64_t ticks_per_second() const override { return 100; }
  std::vector<ProcessRecord> records;
};

// A reader over a given process table, with the machine's other figures.
class TableReader final : public desktop::SystemReader {
 public:
  explicit TableReader(std::shared_ptr<desktop::ProcessTable> table) : table_(std::move(table)) {}
  desktop::OsInfo os() override { return real_.os(); }
  std::vector<desktop::CpuTimes> cpu_times() override { return real_.cpu_times(); }
  std::vector<desktop::CpuInfo> cpus() override { return real_.cpus(); }
  desktop::MemoryInfo memory() override { return real_.memory(); }
  std::vector<desktop::DiskInfo> disks() override { return real_.disks(); }
  std::vector<desktop::NetworkInterface> interfaces() override { return real_.interfaces(); }
  desktop::ProcessTable& processes() override { return *table_; }
  std::int64_t now_seconds() override { return real_.now_seconds(); }

 private:
  std::shared_ptr<desktop::ProcessTable> table_;
  desktop::LinuxSystemReader real_;
};

ProcessRecord record(std::int32_t pid, std::string name, std::uint64_t rss) {
  ProcessRecord r;
  r.pid = pid;
  r.name = std::move(name);
  r.rss_bytes = rss;
  r.state = 'S';
  return r;
}

class ProcessDomainTest : public pelto::test::TempDirTest {
 protected:
  void make(std::shared_ptr<desktop::ProcessTable> table,
            approvals::ApprovalConfig config = approvals::default_approval_config()) {
    table_ = table;
    rig_ = std::make_unique<ApprovalRig>(temp_path() / "security", std::move(config));
    auto domain = std::make_shared<ProcessDomain>(
        ProcessDomain{rig_->context, [table] { return std::make_unique<TableReader>(table); },
                      static_cast<std::int32_t>(::getpid()), ::getuid()});
    handler_ = std::make_shared<TableHandler<ProcessDomain>>(domain, process_table());
  }
  void make_real() {
    faulty_ = std::make_shared<desktop::FaultyProcessTable>(
        std::make_shared<desktop::ProcProcessTable>());
    make(faulty_);
  }
  CommandResult call(std::string command, json params = json::object()) {
    return rt_.block_on(handler_->handle(request_for(std::move(command), std::move(params)), {}));
  }
  void expect_error(const CommandResult& r, NodeError::Kind kind, const std::string& message) {
    ASSERT_FALSE(r.has_value()) << r->dump();
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().message(), message);
  }

  pelto::async::Runtime rt_{2};
  std::unique_ptr<ApprovalRig> rig_;
  std::shared_ptr<desktop::ProcessTable> table_;
  std::shared_ptr<desktop::FaultyProcessTable> faulty_;
  std::shared_ptr<TableHandler<ProcessDomain>> handler_;
};

TEST_F(ProcessDomainTest, RealChildrenRankByCpuAndMemory) {
  make_real();
  Child busy({"/bin/sh", "-c", "while :; do :; done"});
  Child idle({"/bin/sleep", "60"});
  Child big({"/usr/bin/python3", "-c",
             "import time; b = b'\\x01' * (200 << 20); print(len(b), flush=True); time.sleep(60)"});
  // Wait until the sleeper has exec'd and the big child holds its memory.
  pelto::test::eventually([&] {
    auto r = desktop::ProcProcessTable().read(idle.pid, false);
    return r && *r && (*r)->name == "sleep";
  });
  pelto::test::eventually([&] {
    auto r = desktop::ProcProcessTable().read(big.pid, false);
    return r && *r && (*r)->rss_bytes > (200u << 20);
  });

  auto by_cpu = call("process.list", {{"limit", 100000}});
  ASSERT_TRUE(by_cpu.has_value()) << by_cpu.error().message();
  EXPECT_EQ((*by_cpu)["sortBy"], "cpu");
  const auto& cpu_list = (*by_cpu)["processes"];
  EXPECT_EQ((*by_cpu)["returned"], cpu_list.size());
  EXPECT_EQ((*by_cpu)["total"], cpu_list.size());
  double previous = 1e9;
  std::optional<std::size_t> busy_at, idle_at;
  for (std::size_t i = 0; i < cpu_list.size(); ++i) {
    const auto& p = cpu_list[i];
    const double cpu = p["cpuPercent"].is_null() ? 0 : p["cpuPercent"].get<double>();
    EXPECT_LE(cpu, previous);
    previous = cpu;
    if (p["pid"] == busy.pid) {
      busy_at = i;
      // On an idle machine the loop takes a whole processor; under a loaded test run it gets
      // what the scheduler leaves, which is still more than a sleeping process. The two samples'
      // clock readings jitter under load, so one processor can read a little over 100.
      EXPECT_GT(cpu, 0.0);
      EXPECT_LE(cpu, 150.0);
      EXPECT_EQ(p["cmd"], (json{"/bin/sh", "-c", "while :; do :; done"}));
    }
    if (p["pid"] == idle.pid) {
      idle_at = i;
      EXPECT_EQ(cpu, 0.0);
      EXPECT_EQ(p["status"], "Sleep");
    }
  }
  ASSERT_TRUE(busy_at && idle_at);
  EXPECT_LT(*busy_at, *idle_at);

  auto by_mem = call("process.list", {{"sortBy", "mem"}, {"limit", 100000}});
  ASSERT_TRUE(by_mem.has_value());
  std::uint64_t larger = UINT64_MAX;
  bool seen_big = false;
  for (const auto& p : (*by_mem)["processes"]) {
    const auto mem = p["memoryBytes"].get<std::uint64_t>();
    EXPECT_LE(mem, larger);
    larger = mem;
    if (p["pid"] == big.pid) {
      seen_big = true;
      EXPECT_GT(mem, 200u << 20);
    }
  }
  EXPECT_TRUE(seen_big);
  auto fifty = call("process.list");
  EXPECT_EQ((*fifty)["returned"], std::min<std::uint64_t>(50, (*fifty)["total"]));
}

TEST_F(ProcessDomainTest, InfoAgreesWithPs) {
  make_real();
  Child child({"/bin/sleep", "60"});
  pelto::test::eventually([&] {
    auto r = desktop::ProcProcessTable().read(child.pid, true);
    return r && *r && (*r)->name == "sleep";
  });
  auto info = call("process.info", {{"pid", child.pid}});
  ASSERT_TRUE(info.has_value()) << info.error().message();
  std::istringstream ps(
      output_of("ps -o pid=,ppid=,uid=,rss=,vsz=,comm=,args= -p " + std::to_string(child.pid)));
  long pid = 0, ppid = 0, uid = 0, rss_kb = 0, vsz_kb = 0;
  std::string comm, args;
  ps >> pid >> ppid >> uid >> rss_kb >> vsz_kb >> comm;
  std::getline(ps >> std::ws, args);
  EXPECT_EQ((*info)["pid"], pid);
  EXPECT_EQ((*info)["parentPid"], ppid);
  EXPECT_EQ((*info)["userId"], std::to_string(uid));
  EXPECT_NEAR((*info)["memoryBytes"].get<double>(), rss_kb * 1024.0, 64 * 1024.0);
  EXPECT_EQ((*info)["virtualMemoryBytes"].get<std::uint64_t>() / 1024,
            static_cast<std::uint64_t>(vsz_kb));
  EXPECT_EQ((*info)["name"], comm);
  EXPECT_EQ((*info)["cmd"], (json{"/bin/sleep", "60"}));
  EXPECT_EQ(args, "/bin/sleep 60");
  const std::string proc = "/proc/" + std::to_string(child.pid);
  EXPECT_EQ((*info)["exe"], std::filesystem::read_symlink(proc + "/exe").string());
  EXPECT_EQ((*info)["cwd"], std::filesystem::read_symlink(proc + "/cwd").string());
  EXPECT_GE((*info)["runTimeSecs"].get<std::int64_t>(), 0);

  expect_error(call("process.info"), NodeError::Kind::ValidationFailed, "Missing 'pid' parameter");
  expect_error(call("process.info", {{"pid", 4294967296ull}}), NodeError::Kind::ValidationFailed,
               "Process 4294967296 not found");
  expect_error(call("process.top"), NodeError::Kind::CommandNotFound, "process.top");
}

TEST_F(ProcessDomainTest, SortKeysLimitsAndStableOrder) {
  auto table = std::make_shared<ScriptedTable>();
  table->records = {record(30, "zeta", 100), record(10, "Émile", 300), record(20, "alpha", 300),
                    record(5, "émile", 50)};
  make(table);
  auto pids = [](const CommandResult& r) {
    std::vector<int> out;
    for (const auto& p : (*r)["processes"]) out.push_back(p["pid"]);
    return out;
  };
  struct Case {
    json params;
    std::vector<int> order;
    std::string sort_by;
  };
  const std::vector<Case> cases = {
      {{{"sortBy", "mem"}}, {10, 20, 30, 5}, "mem"},  // equal memory keeps the reader's order
      {{{"sortBy", "memory"}}, {10, 20, 30, 5}, "memory"},
      {{{"sortBy", "Memory"}}, {30, 10, 20, 5}, "Memory"},  // not a key: by cpu, all equal
      {{{"sortBy", ""}}, {30, 10, 20, 5}, ""},
      {{{"sortBy", 7}}, {30, 10, 20, 5}, "cpu"},
      {{{"sortBy", "pid"}}, {5, 10, 20, 30}, "pid"},
      {{{"sortBy", "name"}}, {20, 30, 10, 5}, "name"},  // "é" sorts after ASCII, both cases alike
      {{{"sortBy", "pid"}, {"limit", 2}}, {5, 10}, "pid"},
      {{{"limit", 0}}, {}, "cpu"},
  };
  for (const auto& c : cases) {
    auto r = call("process.list", c.params);
    ASSERT_TRUE(r.has_value()) << c.params;
    EXPECT_EQ(pids(r), c.order) << c.params;
    EXPECT_EQ((*r)["sortBy"], c.sort_by);
    EXPECT_EQ((*r)["total"], 4);
    EXPECT_EQ((*r)["returned"], c.order.size());
  }
  EXPECT_EQ((*call("process.list"))["processes"][0], (json{{"cmd", json::array()},
                                                           {"cpuPercent", 0.0},
                                                           {"memoryBytes", 100},
                                                           {"name", "zeta"},
                                                           {"pid", 30},
                                                           {"startTimeSecs", 0},
                                                           {"status", "Sleep"}}));
}

TEST(ProcessRecords, StatusNamesAndRounding) {
  const std::vector<std::pair<char, std::string>> names = {
      {'R', "Run"},    {'S', "Sleep"},   {'D', "UninterruptibleDiskSleep"},
      {'T', "Stop"},   {'t', "Tracing"}, {'Z', "Zombie"},
      {'X', "Dead"},   {'I', "Idle"},    {'K', "Wakekill"},
      {'W', "Waking"}, {'P', "Parked"},  {'?', "Unknown(63)"}};
  for (const auto& [state, name] : names) EXPECT_EQ(status_name(state), name);
  EXPECT_EQ(round_percent(12.345), 12.35);
  EXPECT_EQ(round_percent(-0.125), -0.13);
  EXPECT_EQ(round_percent(std::nan("")), nullptr);
}

TEST_F(ProcessDomainTest, KillRefusalsNeedNoPrompt) {
  make_real();
  Child done({"/bin/true"});
  ::waitpid(done.pid, nullptr, 0);
  const pid_t finished = done.pid;
  done.pid = -1;
  const std::string self = std::to_string(::getpid());
  struct Case {
    json params;
    NodeError::Kind kind;
    std::string message;
  };
  const auto V = NodeError::Kind::ValidationFailed;
  const auto P = NodeError::Kind::PermissionDenied;
  std::vector<Case> cases = {
      {{{"pid", 12345}, {"signal", "hup"}}, V, "Unknown signal 'hup'. Supported: term, kill"},
      {{{"pid", 12345}, {"signal", ""}}, V, "Unknown signal ''. Supported: term, kill"},
      {json::object(), V, "Missing 'pid' parameter"},
      {{{"pid", 1.5}}, V, "Missing 'pid' parameter"},
      {{{"pid", 4294967296ull}}, V, "Process 4294967296 not found"},
      {{{"pid", 1}, {"signal", "usr1"}}, V, "Unknown signal 'usr1'. Supported: term, kill"},
      {{{"pid", 1}, {"signal", "term"}}, P, "Cannot kill PID 0 or 1"},
      {{{"pid", ::getpid()}}, P, "Cannot kill the current process"},
      {{{"pid", finished}}, V, "Process " + std::to_string(finished) + " not found"},
  };
  Child other(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "60"});
  if (::getuid() == 0) {
    pelto::test::eventually([&] {
      auto r = desktop::ProcProcessTable().read(other.pid, false);
      return r && *r && (*r)->uid == 65534;
    });
    cases.push_back(
        {{{"pid", other.pid}},
         P,
         "Cannot kill process " + std::to_string(other.pid) + ": it belongs to another user"});
  }
  for (const auto& c : cases) expect_error(call("process.kill", c.params), c.kind, c.message);
  EXPECT_EQ(rig_->requests_shown(), 0);
  EXPECT_EQ(other.ended_by(), 0);
}

TEST_F(ProcessDomainTest, KillSignalsOnlyTheApprovedProcess) {
  make_real();
  for (const auto& [signal, expected] :
       std::vector<std::pair<std::string, int>>{{"SIGKILL", SIGKILL}, {"15", SIGTERM}}) {
    Child child({"/bin/sleep", "60"});
    auto task =
        start(rt_, handler_->handle(
                       request_for("process.kill", {{"pid", child.pid}, {"signal", signal}}), {}));
    auto shown = rig_->wait_pending();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->args.at(0).rfind("Kill process PID " + std::to_string(child.pid) + " (", 0),
              0u)
        << shown->args.at(0);
    rig_->answer(shown->request_id, true);
    auto result = task.result.get();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ((*result)["signal"], signal);
    EXPECT_EQ((*result)["killed"], true);
    EXPECT_EQ((*result)["pid"], child.pid);
    int ended = 0;
    pelto::test::eventually([&] { return (ended = child.ended_by()) != 0; });
    EXPECT_EQ(ended, expected);
  }

  Child denied({"/bin/sleep", "60"});
  auto refused =
      start(rt_, handler_->handle(request_for("process.kill", {{"pid", denied.pid}}), {}));
  auto shown = rig_->wait_pending();
  ASSERT_TRUE(shown.has_value());
  rig_->answer(shown->request_id, false);
  expect_error(refused.result.get(), NodeError::Kind::PermissionDenied,
               "User denied operation 'process.kill'");
  EXPECT_EQ(denied.ended_by(), 0);

  // The pid names another process by the time the user says yes: nothing is signalled.
  Child swapped({"/bin/sleep", "60"});
  auto late = start(rt_, handler_->handle(request_for("process.kill", {{"pid", swapped.pid}}), {}));
  auto prompt = rig_->wait_pending(shown->request_id);
  ASSERT_TRUE(prompt.has_value());
  faulty_->restart(swapped.pid);
  rig_->answer(prompt->request_id, true);
  expect_error(late.result.get(), NodeError::Kind::ValidationFailed,
               "Process " + std::to_string(swapped.pid) + " not found");
  EXPECT_EQ(swapped.ended_by(), 0);
}

}  // namespace
}  // namespace pelto::node_runtime::process
