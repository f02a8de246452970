#include "node_runtime/domains/sysinfo/sysinfo_domain.hpp"

#include <chrono>
#include <cmath>

#include "common/async/blocking.hpp"
#include "common/clock/clock.hpp"
#include "node_runtime/invoke/blocking_answer.hpp"

namespace pelto::node_runtime::sysinfo {

namespace {

using nlohmann::json;

constexpr auto kSamplePause = std::chrono::milliseconds(200);

json rounded(double value) {
  if (!std::isfinite(value)) return nullptr;
  return std::round(value * 100) / 100;
}

json percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0.0;
  return rounded(static_cast<double>(part) / static_cast<double>(whole) * 100);
}

float usage(const desktop::CpuTimes& before, const desktop::CpuTimes& after) {
  if (after.total <= before.total || after.busy < before.busy) return 0;
  return static_cast<float>(static_cast<double>(after.busy - before.busy) /
                            static_cast<double>(after.total - before.total) * 100);
}

// Processor usage over the pause between two readings: all together first, then each.
std::vector<float> sampled_usage(desktop::SystemReader& reader) {
  const auto first = reader.cpu_times();
  pelto::clock::sleep_for(kSamplePause);
  const auto second = reader.cpu_times();
  std::vector<float> out;
  for (std::size_t i = 0; i < second.size(); ++i) {
    out.push_back(i < first.size() ? usage(first[i], second[i]) : 0.0f);
  }
  return out;
}

json memory_json(const desktop::MemoryInfo& m, bool with_swap_available) {
  const std::uint64_t swap_used = m.swap_total > m.swap_free ? m.swap_total - m.swap_free : 0;
  json out = {{"availableBytes", m.total > m.used ? m.total - m.used : 0},
              {"swapTotalBytes", m.swap_total},
              {"swapUsedBytes", swap_used},
              {"totalBytes", m.total},
              {"usagePercent", percent(m.used, m.total)},
              {"usedBytes", m.used}};
  if (with_swap_available) {
    out["swapAvailableBytes"] = m.swap_total > swap_used ? m.swap_total - swap_used : 0;
  }
  return out;
}

json disk_json(const desktop::DiskInfo& d, bool with_percent) {
  const std::uint64_t used = d.total > d.available ? d.total - d.available : 0;
  json out = {{"availableBytes", d.available},
              {"fileSystem", d.file_system},
              {"isRemovable", d.removable},
              {"mountPoint", d.mount_point},
              {"name", d.name},
              {"totalBytes", d.total},
              {"usedBytes", used}};
  if (with_percent) out["usagePercent"] = percent(used, d.total);
  return out;
}

json network_summary_json(const desktop::NetworkInterface& n) {
  return {{"name", n.name},
          {"receivedBytes", n.received_bytes},
          {"transmittedBytes", n.transmitted_bytes}};
}

json network_interface_json(const desktop::NetworkInterface& n) {
  json out = network_summary_json(n);
  out["errorsReceived"] = n.errors_received;
  out["errorsTransmitted"] = n.errors_transmitted;
  out["packetsReceived"] = n.packets_received;
  out["packetsTransmitted"] = n.packets_transmitted;
  return out;
}

template <class Collect>
pelto::async::Task<CommandResult> collect(std::shared_ptr<SysinfoDomain> domain,
                                          Collect collector) {
  return answer_on_pool("sysinfo", [domain, collector]() -> CommandResult {
    auto reader = domain->reader();
    return collector(*reader);
  });
}

pelto::async::Task<CommandResult> device_sysinfo(std::shared_ptr<SysinfoDomain> d, NoParams,
                                                 Invocation) {
  return collect(std::move(d), [](desktop::SystemReader& r) {
    const auto cpu = sampled_usage(r);
    const auto memory = r.memory();
    json disks = json::array();
    for (const auto& disk : r.disks()) disks.push_back(disk_json(disk, false));
    json network = json::array();
    for (const auto& n : r.interfaces()) network.push_back(network_summary_json(n));
    const auto os = r.os();
    return json{{"cpu",
                 {{"count", r.cpus().size()},
                  {"globalUsagePercent", rounded(cpu.empty() ? 0.0 : cpu.front())}}},
                {"disks", std::move(disks)},
                {"memory", memory_json(memory, false)},
                {"network", std::move(network)},
                {"os",
                 {{"hostname", os.hostname.value_or("")},
                  {"kernel", os.kernel.value_or("")},
                  {"name", os.name},
                  {"version", os.version.value_or("")}}}};
  });
}

pelto::async::Task<CommandResult> device_cpu(std::shared_ptr<SysinfoDomain> d, NoParams,
                                             Invocation) {
  return collect(std::move(d), [](desktop::SystemReader& r) {
    const auto usage = sampled_usage(r);
    const auto cpus = r.cpus();
    json list = json::array();
    for (std::size_t i = 0; i < cpus.size(); ++i) {
      list.push_back({{"brand", cpus[i].brand},
                      {"frequencyMhz", cpus[i].frequency_mhz},
                      {"index", i},
                      {"name", cpus[i].name},
                      {"usagePercent", rounded(i + 1 < usage.size() ? usage[i + 1] : 0.0f)}});
    }
    return json{{"count", cpus.size()},
                {"cpus", std::move(list)},
                {"globalUsagePercent", rounded(usage.empty() ? 0.0 : usage.front())}};
  });
}

pelto::async::Task<CommandResult> device_memory(std::shared_ptr<SysinfoDomain> d, NoParams,
                                                Invocation) {
  return collect(std::move(d),
                 [](desktop::SystemReader& r) { return memory_json(r.memory(), true); });
}

pelto::async::Task<CommandResult> device_disks(std::shared_ptr<SysinfoDomain> d, NoParams,
                                               Invocation) {
  return collect(std::move(d), [](desktop::SystemReader& r) {
    json disks = json::array();
    for (const auto& disk : r.disks()) disks.push_back(disk_json(disk, true));
    return json{{"disks", std::move(disks)}};
  });
}

pelto::async::Task<CommandResult> device_network(std::shared_ptr<SysinfoDomain> d, NoParams,
                                                 Invocation) {
  return collect(std::move(d), [](desktop::SystemReader& r) {
    json interfaces = json::array();
    for (const auto& n : r.interfaces()) interfaces.push_back(network_interface_json(n));
    return json{{"interfaces", std::move(interfaces)}};
  });
}

class SysinfoFactory final : public TableFactory<SysinfoDomain> {
 public:
  explicit SysinfoFactory(ReaderFactory reader)
      : TableFactory("sysinfo", sysinfo_table()), reader_(std::move(reader)) {}

 protected:
  std::shared_ptr<SysinfoDomain> make(DomainLoan) const override {
    return std::make_shared<SysinfoDomain>(SysinfoDomain{reader_});
  }

 private:
  ReaderFactory reader_;
};

}  // namespace

const CommandTable<SysinfoDomain>& sysinfo_table() {
  static const CommandTable<SysinfoDomain> rows = {
      {"device.sysinfo", no_params, device_sysinfo}, {"device.cpu", no_params, device_cpu},
      {"device.memory", no_params, device_memory},   {"device.disks", no_params, device_disks},
      {"device.network", no_params, device_network},
  };
  return rows;
}

std::shared_ptr<const DomainFactory> sysinfo_domain(ReaderFactory reader) {
  if (!reader) reader = [] { return std::make_unique<desktop::LinuxSystemReader>(); };
  return std::make_shared<SysinfoFactory>(std::move(reader));
}

}  // namespace pelto::node_runtime::sysinfo
