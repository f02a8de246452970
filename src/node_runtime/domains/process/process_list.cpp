#include "node_runtime/domains/process/process_list.hpp"

#include <signal.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "common/async/blocking.hpp"
#include "common/clock/clock.hpp"
#include "common/encoding/ascii.hpp"
#include "node_runtime/domains/process/process_domain.hpp"
#include "node_runtime/invoke/blocking_answer.hpp"

namespace pelto::node_runtime::process {

namespace {

using desktop::ProcessRecord;
using nlohmann::json;

constexpr auto kSamplePause = std::chrono::milliseconds(200);
constexpr std::uint64_t kMaxPid = 2'147'483'647;

// One process with its processor share between the two samples.
struct Sampled {
  ProcessRecord record;
  double cpu_percent = 0;
};

double share(std::uint64_t before, std::uint64_t after, std::uint64_t ticks_per_second,
             pelto::clock::Nanos elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (after < before || seconds <= 0 || ticks_per_second == 0) return 0;
  return static_cast<double>(after - before) / static_cast<double>(ticks_per_second) / seconds *
         100;
}

json record_json(const Sampled& p) {
  return json{{"cmd", p.record.args},
              {"cpuPercent", round_percent(static_cast<float>(p.cpu_percent))},
              {"memoryBytes", p.record.rss_bytes},
              {"name", p.record.name},
              {"pid", p.record.pid},
              {"startTimeSecs", p.record.start.seconds},
              {"status", status_name(p.record.state)}};
}

std::string unicode_lower(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

NodeError not_found(std::uint64_t pid) {
  return NodeError::validation_failed("Process " + std::to_string(pid) + " not found");
}

NodeError read_failed(const desktop::DesktopError& e) {
  return NodeError::execution_failed("Cannot read the process table: " + e.message);
}

template <class Work>
pelto::async::Task<CommandResult> on_pool(Work work) {
  return answer_on_pool("process", std::move(work));
}

}  // namespace

std::string status_name(char state) {
  switch (state) {
    case 'R':
      return "Run";
    case 'S':
      return "Sleep";
    case 'D':
      return "UninterruptibleDiskSleep";
    case 'T':
      return "Stop";
    case 't':
      return "Tracing";
    case 'Z':
      return "Zombie";
    case 'X':
    case 'x':
      return "Dead";
    case 'I':
      return "Idle";
    case 'K':
      return "Wakekill";
    case 'W':
      return "Waking";
    case 'P':
      return "Parked";
    default:
      return "Unknown(" + std::to_string(static_cast<unsigned char>(state)) + ")";
  }
}

json round_percent(double value) {
  if (!std::isfinite(value)) return nullptr;
  return std::round(value * 100) / 100;
}

NodeResult<ListParams> parse_list(const MethodParams& params) {
  ListParams out;
  if (auto sort = params.text("sortBy")) out.sort_by = std::move(*sort);
  out.limit = params.count("limit", out.limit);
  return out;
}

pelto::async::Task<CommandResult> list_processes(std::shared_ptr<ProcessDomain> domain,
                                                 ListParams params, Invocation) {
  return on_pool([domain, params]() -> CommandResult {
    auto reader = domain->reader();
    auto& table = reader->processes();
    auto first = table.list(true);
    if (!first) return std::unexpected(read_failed(first.error()));
    const auto t1 = pelto::clock::now();
    pelto::clock::sleep_for(kSamplePause);
    auto second = table.list(true);
    if (!second) return std::unexpected(read_failed(second.error()));
    const auto elapsed = pelto::clock::now() - t1;
    std::unordered_map<std::int32_t, std::uint64_t> before;
    for (const auto& r : *first) before.emplace(r.pid, r.cpu_ticks);
    std::vector<Sampled> all;
    all.reserve(second->size());
    for (auto& r : *second) {
      auto it = before.find(r.pid);
      const double cpu = it == before.end()
                             ? 0
                             : share(it->second, r.cpu_ticks, table.ticks_per_second(), elapsed);
      all.push_back({std::move(r), cpu});
    }
    const std::size_t total = all.size();
    const std::string& key = params.sort_by;
    // Equal keys keep the reader's order: the position breaks ties.
    std::vector<std::size_t> order(all.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto sort_by = [&](auto less) {
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (less(all[a], all[b])) return true;
        if (less(all[b], all[a])) return false;
        return a < b;
      });
    };
    if (key == "mem" || key == "memory") {
      sort_by([](const Sampled& a, const Sampled& b) {
        return a.record.rss_bytes > b.record.rss_bytes;
      });
    } else if (key == "pid") {
      sort_by([](const Sampled& a, const Sampled& b) { return a.record.pid < b.record.pid; });
    } else if (key == "name") {
      std::vector<std::string> lower(all.size());
      for (std::size_t i = 0; i < all.size(); ++i) lower[i] = unicode_lower(all[i].record.name);
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return lower[a] != lower[b] ? lower[a] < lower[b] : a < b;
      });
    } else {
      auto cpu = [](const Sampled& s) {
        const float v = static_cast<float>(s.cpu_percent);
        return std::isfinite(v) ? v : 0.0f;
      };
      sort_by([&](const Sampled& a, const Sampled& b) { return cpu(a) > cpu(b); });
    }
    json processes = json::array();
    for (std::size_t i = 0; i < order.size() && i < params.limit; ++i) {
      processes.push_back(record_json(all[order[i]]));
    }
    const std::size_t returned = processes.size();
    return json{{"processes", std::move(processes)},
                {"returned", returned},
                {"sortBy", params.sort_by},
                {"total", total}};
  });
}

NodeResult<std::int32_t> parse_info(const MethodParams& params) {
  auto pid = params.count("pid");
  if (!pid) return std::unexpected(NodeError::validation_failed("Missing 'pid' parameter"));
  if (*pid > kMaxPid) return std::unexpected(not_found(*pid));
  return static_cast<std::int32_t>(*pid);
}

pelto::async::Task<CommandResult> process_info(std::shared_ptr<ProcessDomain> domain,
                                               std::int32_t pid, Invocation) {
  return on_pool([domain, pid]() -> CommandResult {
    auto reader = domain->reader();
    auto& table = reader->processes();
    auto first = table.read(pid, false);
    if (!first) return std::unexpected(read_failed(first.error()));
    const auto t1 = pelto::clock::now();
    pelto::clock::sleep_for(kSamplePause);
    auto second = table.read(pid, true);
    if (!second) return std::unexpected(read_failed(second.error()));
    if (!*second) return std::unexpected(not_found(static_cast<std::uint64_t>(pid)));
    const ProcessRecord& r = **second;
    const double cpu = *first ? share((*first)->cpu_ticks, r.cpu_ticks, table.ticks_per_second(),
                                      pelto::clock::now() - t1)
                              : 0;
    json out = record_json({r, cpu});
    out["cwd"] = r.cwd ? json(*r.cwd) : json(nullptr);
    out["exe"] = r.exe ? json(*r.exe) : json(nullptr);
    out["parentPid"] = r.ppid > 0 ? json(r.ppid) : json(nullptr);
    out["runTimeSecs"] = std::max<std::int64_t>(0, reader->now_seconds() - r.start.seconds);
    out["userId"] = std::to_string(r.uid);
    out["virtualMemoryBytes"] = r.virtual_bytes;
    return out;
  });
}

NodeResult<KillParams> parse_kill(const MethodParams& params) {
  KillParams out;
  out.pid = params.count("pid");
  if (auto signal = params.text("signal")) out.signal = std::move(*signal);
  return out;
}

pelto::async::Task<CommandResult> kill_process(std::shared_ptr<ProcessDomain> domain,
                                               KillParams params, Invocation) {
  // Everything that can refuse is checked before the user is asked, so no approved kill
  // then fails on a bad parameter.
  if (!params.pid)
    co_return std::unexpected(NodeError::validation_failed("Missing 'pid' parameter"));
  const std::uint64_t pid = *params.pid;
  const std::string lower = pelto::encoding::ascii_lower(params.signal);
  int signal = 0;
  if (lower == "term" || lower == "sigterm" || lower == "15") signal = SIGTERM;
  if (lower == "kill" || lower == "sigkill" || lower == "9") signal = SIGKILL;
  if (signal == 0) {
    co_return std::unexpected(NodeError::validation_failed("Unknown signal '" + params.signal +
                                                           "'. Supported: term, kill"));
  }
  if (pid == 0 || pid == 1) {
    co_return std::unexpected(NodeError::permission_denied("Cannot kill PID 0 or 1"));
  }
  if (pid == static_cast<std::uint64_t>(domain->self_pid)) {
    co_return std::unexpected(NodeError::permission_denied("Cannot kill the current process"));
  }
  // A pid beyond the kernel's range would turn negative and signal a whole group.
  if (pid > kMaxPid) co_return std::unexpected(not_found(pid));

  using Found = std::expected<ProcessRecord, NodeError>;
  auto look = pelto::async::run_blocking([domain, pid]() -> Found {
    auto reader = domain->reader();
    auto r = reader->processes().read(static_cast<std::int32_t>(pid), false);
    if (!r) return std::unexpected(read_failed(r.error()));
    if (!*r) return std::unexpected(not_found(pid));
    return std::move(**r);
  });
  Found target;
  try {
    target = co_await std::move(look);
  } catch (const std::exception& e) {
    co_return std::unexpected(
        NodeError::internal(std::string("process task panicked: ") + e.what()));
  }
  if (!target) co_return std::unexpected(target.error());
  if (target->uid != domain->self_uid) {
    co_return std::unexpected(NodeError::permission_denied(
        "Cannot kill process " + std::to_string(pid) + ": it belongs to another user"));
  }
  if (!domain->approvals) co_return std::unexpected(NodeError::internal(std::string(kNoApprover)));
  auto approval = domain->approvals->approve_sensitive_op(
      "process.kill", "Kill process PID " + std::to_string(pid) + " (" + target->name + ")");
  if (auto approved = co_await std::move(approval); !approved) {
    co_return std::unexpected(approved.error());
  }

  // The prompt may have waited minutes: the pid must still name the process the user saw.
  auto send =
      on_pool([domain, pid, signal, expected = *target, text = params.signal]() -> CommandResult {
        auto reader = domain->reader();
        auto now = reader->processes().read(static_cast<std::int32_t>(pid), false);
        if (!now) return std::unexpected(read_failed(now.error()));
        if (!*now || (*now)->start != expected.start) return std::unexpected(not_found(pid));
        if (::kill(static_cast<pid_t>(pid), signal) != 0) {
          return std::unexpected(NodeError::execution_failed("Failed to send " + text +
                                                             " to process " + std::to_string(pid) +
                                                             " (" + expected.name + ")"));
        }
        return json{{"killed", true}, {"name", expected.name}, {"pid", pid}, {"signal", text}};
      });
  co_return co_await std::move(send);
}

}  // namespace pelto::node_runtime::process
