// Stand-in for ffmpeg with the macOS screen-capture input: accepts exactly
//   -y -f avfoundation -framerate N -i V:A -t S.s -pix_fmt yuv420p FILE
// (A is 0 for audio device 0 or "none") and writes a real video of that rate, length and
// container, made by the system's ffmpeg (PELTO_REAL_FFMPEG, default /usr/bin/ffmpeg) from
// a generated picture and tone. "-version" is answered by the system's ffmpeg.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tool_log.hpp"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "ffmpeg: %s\n", text.c_str());
  return 1;
}

std::string real_ffmpeg() {
  const char* v = std::getenv("PELTO_REAL_FFMPEG");
  return v && *v ? v : "/usr/bin/ffmpeg";
}

int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return fail("cannot fork");
  if (pid == 0) {
    execv(argv[0], argv.data());
    std::perror("ffmpeg: exec");
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  pelto::desktop::tools::log_run("ffmpeg", argc, argv);
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 1 && a[0] == "-version") return run({real_ffmpeg(), "-version"});

  static const std::regex kRate("[0-9]{1,9}");
  static const std::regex kDevice("([0-9]{1,9}):(0|none)");
  static const std::regex kDuration("[0-9]{1,9}\\.[0-9]");
  std::smatch device;
  if (a.size() != 12 || a[0] != "-y" || a[1] != "-f" || a[2] != "avfoundation" ||
      a[3] != "-framerate" || !std::regex_match(a[4], kRate) || a[5] != "-i" ||
      !std::regex_match(a[6], device, kDevice) || a[7] != "-t" ||
      !std::regex_match(a[8], kDuration) || a[9] != "-pix_fmt" || a[10] != "yuv420p") {
    return fail("unsupported arguments for the avfoundation input");
  }
  const bool audio = device[2] == "0";
  std::vector<std::string> args = {
      real_ffmpeg(), "-hide_banner", "-loglevel",
      "error",       "-y",           "-f",
      "lavfi",       "-i",           "testsrc2=size=320x200:rate=" + a[4]};
  if (audio) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
  }
  args.insert(args.end(), {"-t", a[8], "-pix_fmt", "yuv420p", a[11]});
  return run(std::move(args));
}
