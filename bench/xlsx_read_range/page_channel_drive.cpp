// The whole read of a workbook as the pages see it: the requests of xlsx_read_range_bench's
// in-process drive (open, then every row in 5,000-row read_ranges, a slice the index has not
// reached asked again) sent through `pelto --page-channel`, each answer read as a whole line
// and not parsed past the flags the drive needs. Beside it, in the same round, the floor: the
// same requests answered by the engine in a process of its own, and the same lines crossing a
// pipe of the channel's width into the same reader.
//
// Each round prints wall and CPU time (user and system): for the channel, pelto's and the
// reader's; for the floor, the engine process's, the pipe's writer's and the reader's. The
// ratio is the channel's over the floor's sum; the last line gives the medians over the rounds.
// The pipe carries the lines of a first read through the channel, which is not counted (a slice
// the index has not reached is asked again, so the rounds' lines can differ by a few).
//
//   xlsx_page_channel_bench PELTO BOOK [ROUNDS]

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"
#include "platform/framework/page_channel.hpp"
#include "xlsx_engine/engine/process_engine.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User and system time of this thread, or of this process with all its threads.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The CPU time of another process, all its threads, ended ones included.
double process_cpu_seconds(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A child whose standard input and output are pipes to this process.
struct Child {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2];
  int out[2];
  // Close-on-exec, so the child holds no end but the two it is given.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(2);
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  child.to = in[1];
  child.from = out[0];
  return child;
}

// Whole lines from a descriptor, read straight into room kept past the bytes held, so a line
// of megabytes is neither zero-filled nor copied while it arrives.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its newline; empty at the end of the input.
  std::string_view next() {
    std::memmove(buffer_.data(), buffer_.data() + taken_, held_ - taken_);
    held_ -= taken_;
    taken_ = 0;
    std::size_t scanned = 0;
    while (true) {
      if (const void* nl = std::memchr(buffer_.data() + scanned, '\n', held_ - scanned)) {
        const std::size_t at = static_cast<const char*>(nl) - buffer_.data();
        taken_ = at + 1;
        return std::string_view(buffer_.data(), at);
      }
      scanned = held_;
      if (buffer_.size() - held_ < kBlock)
        buffer_.resize(std::max(2 * buffer_.size(), held_ + kBlock));
      const ssize_t n = ::read(fd_, buffer_.data() + held_, buffer_.size() - held_);
      if (n <= 0) return {};
      held_ += static_cast<std::size_t>(n);
    }
  }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  int fd_;
  std::vector<char> buffer_ = std::vector<char>(kBlock);
  std::size_t held_ = 0;
  std::size_t taken_ = 0;
};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) std::exit(2);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void read_all(int fd, void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n <= 0) std::exit(2);
    at += n;
    size -= static_cast<std::size_t>(n);
  }
}

// One answer: its text as it arrives, and the engine's reply inside it read as JSON.
struct Asker {
  std::function<std::string_view(const std::string& request)> ask;
  std::function<nlohmann::json(std::string_view answer)> reply;
  // The flags of a read_range reply as they stand in the answer.
  std::string_view through;
  std::string_view complete;
};

// The drive: open, then every row of every sheet in 5,000-row read_ranges; false when the
// engine refuses.
bool drive(const std::string& book, const Asker& a) {
  const auto opened = a.reply(a.ask(
      nlohmann::json({{"version", 1}, {"requestId", "o"}, {"command", "open"}, {"path", book}})
          .dump()));
  if (!opened["ok"].get<bool>()) return false;
  const std::string session = opened["result"]["sessionId"];
  for (const auto& sheet : opened["result"]["sheets"]) {
    const std::uint64_t rows = sheet["rowCount"];
    const std::uint64_t columns = sheet["columnCount"];
    for (std::uint64_t start = 0; start < rows;) {
      const std::uint64_t end = std::min(rows, start + 5000) - 1;
      const auto answer = a.ask(nlohmann::json({{"version", 1},
                                                {"requestId", "r"},
                                                {"command", "read_range"},
                                                {"sessionId", session},
                                                {"sheetId", sheet["id"]},
                                                {"range",
                                                 {{"startRow", start},
                                                  {"endRow", end},
                                                  {"startColumn", 0},
                                                  {"endColumn", columns - 1}}}})
                                    .dump());
      const auto at = answer.rfind(a.through);
      if (at == std::string_view::npos) return false;
      const bool complete = answer.rfind(a.complete) != std::string_view::npos;
      const auto through = answer.substr(at + a.through.size());
      // A slice the index has not reached is asked again.
      if (!complete &&
          (through.starts_with("null") ||
           std::strtoull(std::string(through.substr(0, 20)).c_str(), nullptr, 10) < end)) {
        continue;
      }
      start = end + 1;
    }
  }
  return true;
}

struct Times {
  double wall = 0;
  double cpu = 0;
};

// The drive against the engine in a process of its own, as a fresh pelto has it: its wall and
// CPU time from the open to the last answer.
Times in_process(const std::string& book) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) std::exit(2);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    std::string reply;
    Asker a;
    a.ask = [&](const std::string& request) -> std::string_view {
      auto text = xlsx_engine::xlsx_engine_request(xlsx_engine::engine_state(), request);
      if (!text) ::_exit(3);
      reply = std::move(*text);
      return reply;
    };
    a.reply = [](std::string_view answer) { return nlohmann::json::parse(answer); };
    a.through = R"("indexedThroughRow":)";
    a.complete = R"("indexingComplete":true)";
    const double cpu = cpu_seconds(RUSAGE_SELF);
    const auto started = Clock::now();
    if (!drive(book, a)) ::_exit(4);
    const Times t{seconds_since(started), cpu_seconds(RUSAGE_SELF) - cpu};
    write_all(ends[1], std::string_view(reinterpret_cast<const char*>(&t), sizeof t));
    ::_exit(0);
  }
  ::close(ends[1]);
  Times t;
  read_all(ends[0], &t, sizeof t);
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (status != 0) std::exit(4);
  return t;
}

struct ChannelRun {
  Times pelto;
  Times reader;
  std::size_t bytes = 0;  // of the answer lines
  std::string lines;      // every answer line, when kept
};

// The read through the channel; with `keep`, every answer line is kept (for the floor).
ChannelRun through_channel(const std::string& pelto_path, const std::string& book, bool keep) {
  const fs::path data =
      fs::temp_directory_path() / fmt::format("page-channel-bench-{}", ::getpid());
  fs::create_directories(data);
  Child pelto = spawn({pelto_path, "--page-channel"},
                      {"PELTO_DATA_DIR=" + data.string(), "HOME=" + data.string()});
  LineReader lines(pelto.from);
  ChannelRun run;
  int id = 0;
  Asker a;
  a.ask = [&](const std::string& request) {
    ++id;
    std::string line =
        fmt::format(R"({{"id":{},"cmd":"xlsx_engine_request","args":{{"request":)", id);
    pelto::json::append_string(line, request);
    line += "}}\n";
    write_all(pelto.to, line);
    const std::string prefix = fmt::format(R"({{"id":{},)", id);
    while (true) {
      const auto answer = lines.next();
      if (answer.empty()) std::exit(3);
      if (answer.starts_with(prefix)) {
        run.bytes += answer.size() + 1;
        if (keep) {
          run.lines.append(answer);
          run.lines.push_back('\n');
        }
        return answer;
      }
    }
  };
  a.reply = [](std::string_view answer) {
    return nlohmann::json::parse(nlohmann::json::parse(answer)["result"].get<std::string>());
  };
  a.through = R"(indexedThroughRow\":)";
  a.complete = R"(indexingComplete\":true)";
  // The channel is up before the clocks start, as the in-process engine is.
  a.ask(R"({"version":1,"requestId":"x","command":"close","sessionId":"none"})");
  run.lines.clear();
  run.bytes = 0;
  const double pelto_cpu = process_cpu_seconds(pelto.pid);
  const double reader_cpu = cpu_seconds(RUSAGE_THREAD);
  const auto started = Clock::now();
  if (!drive(book, a)) std::exit(4);
  run.pelto.wall = seconds_since(started);
  run.pelto.cpu = process_cpu_seconds(pelto.pid) - pelto_cpu;
  run.reader.cpu = cpu_seconds(RUSAGE_THREAD) - reader_cpu;
  ::close(pelto.to);
  ::waitpid(pelto.pid, nullptr, 0);
  ::close(pelto.from);
  fs::remove_all(data);
  return run;
}

struct PipeRun {
  Times writer;
  Times reader;
};

// A child that holds the lines already writes them into a pipe as wide as the channel's.
PipeRun through_pipe(const std::string& lines) {
  int pipe_ends[2];
  int report[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) std::exit(2);
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(pipe_ends[0]);
    ::close(report[0]);
    pelto::framework::widen_output_pipe(pipe_ends[1]);
    const double cpu = cpu_seconds(RUSAGE_SELF);
    write_all(pipe_ends[1], lines);
    const double used = cpu_seconds(RUSAGE_SELF) - cpu;
    write_all(report[1], std::string_view(reinterpret_cast<const char*>(&used), sizeof used));
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  ::close(report[1]);
  PipeRun run;
  const double cpu = cpu_seconds(RUSAGE_THREAD);
  const auto started = Clock::now();
  LineReader floor_lines(pipe_ends[0]);
  std::size_t bytes = 0;
  for (auto line = floor_lines.next(); !line.empty(); line = floor_lines.next())
    bytes += line.size() + 1;
  run.reader.wall = seconds_since(started);
  run.reader.cpu = cpu_seconds(RUSAGE_THREAD) - cpu;
  read_all(report[0], &run.writer.cpu, sizeof run.writer.cpu);
  ::waitpid(writer, nullptr, 0);
  ::close(pipe_ends[0]);
  ::close(report[0]);
  if (bytes != lines.size()) std::exit(6);
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s PELTO BOOK [ROUNDS]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string book = fs::absolute(argv[2]).string();
  const int rounds = argc == 4 ? std::max(1, std::atoi(argv[3])) : 3;
  // A first read, not counted, warms the files and keeps the lines the floor sends.
  const std::string lines = through_channel(argv[1], book, true).lines;
  std::vector<double> cpu_ratios, wall_ratios;
  for (int round = 1; round <= rounds; ++round) {
    const Times engine = in_process(book);
    const ChannelRun channel = through_channel(argv[1], book, false);
    const PipeRun pipe = through_pipe(lines);
    const double ours_cpu = channel.pelto.cpu + channel.reader.cpu;
    const double floor_cpu = engine.cpu + pipe.writer.cpu + pipe.reader.cpu;
    const double floor_wall = engine.wall + pipe.reader.wall;
    cpu_ratios.push_back(ours_cpu / floor_cpu);
    wall_ratios.push_back(channel.pelto.wall / floor_wall);
    std::printf(
        "round %d: %.1f MB of lines (the pipe %.1f MB). channel: wall %.3f s, CPU %.3f s (pelto "
        "%.3f, reader "
        "%.3f). floor: in process wall %.3f s, CPU %.3f s; pipe wall %.3f s, CPU %.3f s "
        "(writer %.3f, reader %.3f). ratio CPU %.2f, wall %.2f\n",
        round, static_cast<double>(channel.bytes) / 1e6, static_cast<double>(lines.size()) / 1e6,
        channel.pelto.wall, ours_cpu, channel.pelto.cpu, channel.reader.cpu, engine.wall,
        engine.cpu, pipe.reader.wall, pipe.writer.cpu + pipe.reader.cpu, pipe.writer.cpu,
        pipe.reader.cpu, cpu_ratios.back(), wall_ratios.back());
    std::fflush(stdout);
  }
  std::printf("median of %d rounds: ratio CPU %.2f, wall %.2f\n", rounds, median(cpu_ratios),
              median(wall_ratios));
  return 0;
}
