// The whole read of a workbook as the pages see it: the requests of xlsx_read_range_bench's
// in-process drive (open, then every row in 5,000-row read_ranges, a slice the index has not
// reached asked again) sent through `pelto --page-channel`, each answer read as a whole line
// and not parsed past the flags the drive needs. Beside it, the floor of the same lines
// crossing a pipe of the channel's width into the same reader.
//
//   xlsx_page_channel_bench PELTO BOOK

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"
#include "platform/framework/page_channel.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PELTO BOOK\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path data =
      fs::temp_directory_path() / fmt::format("page-channel-bench-{}", ::getpid());
  fs::create_directories(data);
  Child pelto = spawn({argv[1], "--page-channel"},
                      {"PELTO_DATA_DIR=" + data.string(), "HOME=" + data.string()});
  LineReader lines(pelto.from);
  int id = 0;
  std::string kept;  // every answer line, for the floor
  const auto ask = [&](const nlohmann::json& request) {
    ++id;
    std::string line =
        fmt::format(R"({{"id":{},"cmd":"xlsx_engine_request","args":{{"request":)", id);
    pelto::json::append_string(line, request.dump());
    line += "}}\n";
    write_all(pelto.to, line);
    const std::string prefix = fmt::format(R"({{"id":{},)", id);
    while (true) {
      const auto answer = lines.next();
      if (answer.empty()) std::exit(3);
      if (answer.starts_with(prefix)) {
        kept.append(answer);
        kept.push_back('\n');
        return answer;
      }
    }
  };
  // The channel is up before the clock starts, as the in-process drive's engine is.
  ask({{"version", 1}, {"requestId", "x"}, {"command", "close"}, {"sessionId", "none"}});
  kept.clear();
  const auto started = Clock::now();
  const auto opened = nlohmann::json::parse(ask({{"version", 1},
                                                 {"requestId", "o"},
                                                 {"command", "open"},
                                                 {"path", fs::absolute(argv[2]).string()}}));
  const auto reply = nlohmann::json::parse(opened["result"].get<std::string>());
  if (!reply["ok"].get<bool>()) return 4;
  const std::string session = reply["result"]["sessionId"];
  for (const auto& sheet : reply["result"]["sheets"]) {
    const std::uint64_t rows = sheet["rowCount"];
    const std::uint64_t columns = sheet["columnCount"];
    for (std::uint64_t start = 0; start < rows;) {
      const std::uint64_t end = std::min(rows, start + 5000) - 1;
      const auto answer = ask({{"version", 1},
                               {"requestId", "r"},
                               {"command", "read_range"},
                               {"sessionId", session},
                               {"sheetId", sheet["id"]},
                               {"range",
                                {{"startRow", start},
                                 {"endRow", end},
                                 {"startColumn", 0},
                                 {"endColumn", columns - 1}}}});
      constexpr std::string_view kThrough = R"(indexedThroughRow\":)";
      const auto at = answer.rfind(kThrough);
      if (at == std::string_view::npos) return 5;
      const bool complete = answer.rfind(R"(indexingComplete\":true)") != std::string_view::npos;
      const auto through = answer.substr(at + kThrough.size());
      if (!complete &&
          (through.starts_with("null") ||
           std::strtoull(std::string(through.substr(0, 20)).c_str(), nullptr, 10) < end)) {
        continue;
      }
      start = end + 1;
    }
  }
  const double whole = seconds_since(started);
  ::close(pelto.to);
  ::waitpid(pelto.pid, nullptr, 0);
  ::close(pelto.from);

  // The floor: a child that holds the lines already and writes them into a pipe as wide as
  // the channel's.
  const auto floor_started = Clock::now();
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return 2;
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(pipe_ends[0]);
    pelto::framework::widen_output_pipe(pipe_ends[1]);
    write_all(pipe_ends[1], kept);
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  LineReader floor_lines(pipe_ends[0]);
  std::size_t floor_bytes = 0;
  for (auto line = floor_lines.next(); !line.empty(); line = floor_lines.next())
    floor_bytes += line.size() + 1;
  ::waitpid(writer, nullptr, 0);
  ::close(pipe_ends[0]);
  const double floor = seconds_since(floor_started);
  fs::remove_all(data);
  std::printf(
      "page channel whole read %.3f s, %.1f MB of lines; the same lines through a pipe %.3f s\n",
      whole, static_cast<double>(kept.size()) / 1e6, floor);
  return floor_bytes == kept.size() ? 0 : 6;
}
