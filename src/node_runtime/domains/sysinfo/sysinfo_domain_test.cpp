#include "node_runtime/domains/sysinfo/sysinfo_domain.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "common/async/runtime.hpp"
#include "tests/support/node_runtime/gateway/invoke_test_support.hpp"
#include "tests/support/peers.hpp"

namespace pelto::node_runtime::sysinfo {
namespace {

using nlohmann::json;
using testing::request_for;

std::string output_of(const std::string& command) { return pelto::test::run_command(command).out; }

std::string first_line(const std::string& command) {
  const std::string out = output_of(command);
  return out.substr(0, out.find('\n'));
}

// A reader whose figures the test gives.
class ScriptedReader final : public desktop::SystemReader {
 public:
  desktop::OsInfo os() override { return os_info; }
  std::vector<desktop::CpuTimes> cpu_times() override { return {{50, 100}}; }
  std::vector<desktop::CpuInfo> cpus() override { return {}; }
  desktop::MemoryInfo memory() override { return memory_info; }
  std::vector<desktop::DiskInfo> disks() override { return disk_list; }
  std::vector<desktop::NetworkInterface> interfaces() override { return {}; }
  desktop::ProcessTable& processes() override { return *desktop::system_process_table(); }
  std::int64_t now_seconds() override { return 0; }

  desktop::OsInfo os_info{"Linux", std::nullopt, "6.1", "box"};
  desktop::MemoryInfo memory_info;
  std::vector<desktop::DiskInfo> disk_list;
};

class SysinfoDomainTest : public ::testing::Test {
 protected:
  void use(ReaderFactory reader) {
    handler_ = std::make_shared<TableHandler<SysinfoDomain>>(
        std::make_shared<SysinfoDomain>(SysinfoDomain{std::move(reader)}), sysinfo_table());
  }
  void use_real() {
    use([] { return std::make_unique<desktop::LinuxSystemReader>(); });
  }
  void use_scripted(ScriptedReader reader) {
    use([reader] { return std::make_unique<ScriptedReader>(reader); });
  }
  CommandResult call(std::string command, json params = json::object()) {
    return rt_.block_on(handler_->handle(request_for(std::move(command), std::move(params)), {}));
  }
  pelto::async::Runtime rt_{2};
  std::shared_ptr<TableHandler<SysinfoDomain>> handler_;
};

TEST_F(SysinfoDomainTest, AnswersAgreeWithTheMachinesOwnTools) {
  use_real();
  const auto started = std::chrono::steady_clock::now();
  auto all = call("device.sysinfo", {{"ignored", true}});
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  ASSERT_TRUE(all.has_value()) << all.error().message();
  const json& os = (*all)["os"];
  EXPECT_EQ(os["name"], first_line("uname -s"));
  EXPECT_EQ(os["kernel"], first_line("uname -r"));
  EXPECT_EQ(os["hostname"], first_line("hostname"));
  EXPECT_EQ(os["version"], first_line(". /etc/os-release && echo $VERSION_ID"));
  EXPECT_EQ((*all)["cpu"]["count"], std::stoul(first_line("nproc --all")));

  auto cpu = call("device.cpu");
  ASSERT_TRUE(cpu.has_value());
  EXPECT_EQ((*cpu)["count"], (*cpu)["cpus"].size());
  EXPECT_EQ((*cpu)["cpus"][0]["index"], 0);
  EXPECT_EQ((*cpu)["cpus"][0]["name"], "cpu0");
  EXPECT_LE((*cpu)["globalUsagePercent"].get<double>(), 100.0);

  auto memory = call("device.memory");
  ASSERT_TRUE(memory.has_value());
  std::istringstream free_b(output_of("free -b | sed -n 2p"));
  std::string label;
  double total = 0, used = 0, free_bytes = 0, shared = 0, cache = 0, available = 0;
  free_b >> label >> total >> used >> free_bytes >> shared >> cache >> available;
  EXPECT_EQ((*memory)["totalBytes"].get<double>(), total);
  // free's "used" leaves out caches; total - available is the figure both share.
  EXPECT_NEAR((*memory)["usedBytes"].get<double>(), total - available, total * 0.03);
  EXPECT_EQ((*memory)["availableBytes"].get<std::uint64_t>() +
                (*memory)["usedBytes"].get<std::uint64_t>(),
            (*memory)["totalBytes"].get<std::uint64_t>());

  auto disks = call("device.disks");
  ASSERT_TRUE(disks.has_value());
  std::map<std::string, double> df_size;
  std::istringstream df(output_of("df -B1 -l --output=target,size | tail -n +2"));
  std::string target;
  double size = 0;
  while (df >> target >> size) df_size[target] = size;
  ASSERT_FALSE((*disks)["disks"].empty());
  for (const auto& d : (*disks)["disks"]) {
    const std::string mount = d["mountPoint"];
    if (!df_size.contains(mount)) continue;
    EXPECT_EQ(d["totalBytes"].get<double>(), df_size[mount]) << mount;
  }
  EXPECT_TRUE(df_size.contains((*disks)["disks"][0]["mountPoint"].get<std::string>()));

  auto first = call("device.network");
  auto second = call("device.network");
  ASSERT_TRUE(first.has_value() && second.has_value());
  std::map<std::string, std::uint64_t> received;
  for (const auto& n : (*first)["interfaces"]) received[n["name"]] = n["receivedBytes"];
  for (const auto& n : (*second)["interfaces"]) {
    EXPECT_GE(n["receivedBytes"].get<std::uint64_t>(), received[n["name"]]);
  }
  std::ifstream dev("/proc/net/dev");
  std::string line;
  std::size_t lines = 0;
  while (std::getline(dev, line)) lines += line.find(':') != std::string::npos;
  EXPECT_EQ((*second)["interfaces"].size(), lines);

  auto unknown = call("device.x");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), NodeError::Kind::CommandNotFound);
  EXPECT_EQ(unknown.error().message(), "device.x");
}

TEST_F(SysinfoDomainTest, FiguresThatDoNotAddUpGiveZeros) {
  ScriptedReader reader;
  reader.memory_info = {1000, 1500, 100, 300};  // used above total, swap free above total
  reader.disk_list = {{"/dev/a", "/a", "ext4", 100, 250, false},
                      {"/dev/b", "/b", "ext4", 0, 0, true}};
  use_scripted(reader);
  auto memory = call("device.memory");
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ((*memory)["availableBytes"], 0);
  EXPECT_EQ((*memory)["usagePercent"], 150.0);
  EXPECT_EQ((*memory)["swapUsedBytes"], 0);
  EXPECT_EQ((*memory)["swapAvailableBytes"], 100);
  auto disks = call("device.disks");
  ASSERT_TRUE(disks.has_value());
  EXPECT_EQ((*disks)["disks"][0], (json{{"availableBytes", 250},
                                        {"fileSystem", "ext4"},
                                        {"isRemovable", false},
                                        {"mountPoint", "/a"},
                                        {"name", "/dev/a"},
                                        {"totalBytes", 100},
                                        {"usagePercent", 0.0},
                                        {"usedBytes", 0}}));
  EXPECT_EQ((*disks)["disks"][1]["usagePercent"], 0.0);
  auto all = call("device.sysinfo");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ((*all)["os"]["version"], "");
  EXPECT_FALSE((*all)["disks"][0].contains("usagePercent"));
  EXPECT_FALSE((*all)["memory"].contains("swapAvailableBytes"));

  reader.disk_list.clear();
  reader.memory_info = {0, 0, 0, 0};
  use_scripted(reader);
  EXPECT_EQ((*call("device.disks"))["disks"], json::array());
  EXPECT_EQ((*call("device.sysinfo"))["disks"], json::array());
  EXPECT_EQ((*call("device.memory"))["usagePercent"], 0.0);
}

TEST(OsRelease, VersionIdWithOrWithoutQuotes) {
  EXPECT_EQ(desktop::os_release_version("NAME=\"Debian\"\nVERSION_ID=\"12\"\n"), "12");
  EXPECT_EQ(desktop::os_release_version("VERSION_ID=24.04"), "24.04");
  EXPECT_EQ(desktop::os_release_version("NAME=x\n"), std::nullopt);
}

}  // namespace
}  // namespace pelto::node_runtime::sysinfo
