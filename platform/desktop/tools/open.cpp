// Stand-in for the system's open, for applications only: "open [-g] -a name", "open [-g] -b
// bundle-id" and "open [-g] path" (a bundle or its main executable). A running application of
// the simulated desktop is brought to the front; a launchable one is started as a real process
// in the desktop's process group, running its main executable, and listed as running. Both are
// written to the live desktop's state under its lock, as "opened" for the live desktop to take
// in; with -g the front stays as it is. What cannot be found ends with status 1 and the lines
// the system's open writes then.

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/encoding/ascii.hpp"
#include "common/files/files.hpp"
#include "platform/desktop/scene/scene.hpp"
#include "tool_log.hpp"
#include "tool_script.hpp"

namespace {

using namespace pelto::desktop;
using pelto::encoding::ascii_iequals;

enum class By { Name, Bundle, Path };

struct Request {
  By by = By::Path;
  std::string target;
  bool background = false;
};

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool same_path(const std::string& given, const std::string& known) {
  if (known.empty()) return false;
  const std::string a = without_trailing_slashes(given), b = without_trailing_slashes(known);
  if (a == b) return true;
  std::error_code ec1, ec2;
  const auto ca = std::filesystem::weakly_canonical(a, ec1);
  const auto cb = std::filesystem::weakly_canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

template <class App>
bool answers(const Request& r, const App& app, const std::string& executable) {
  switch (r.by) {
    case By::Name:
      return ascii_iequals(app.name, r.target) || ascii_iequals(app.name + ".app", r.target);
    case By::Bundle:
      return app.bundle_id && ascii_iequals(*app.bundle_id, r.target);
    case By::Path:
      return same_path(r.target, app.bundle_path) || same_path(r.target, executable);
  }
  return false;
}

int not_found(const Request& r) {
  switch (r.by) {
    case By::Name:
      return fail("Unable to find application named '" + r.target + "'");
    case By::Bundle:
      return fail(
          "LSCopyApplicationURLsForBundleIdentifier() failed while trying to determine the "
          "application with bundle identifier " +
          r.target + ".");
    case By::Path:
      return fail("The file " + r.target + " does not exist.");
  }
  return 1;
}

// The launchable application's process, started in `group` with no tie to this process, so it
// runs on after open exits and ends with the desktop's group; 0 with errno on failure.
pid_t start(const SceneLaunchable& app, pid_t group) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 0;
  const std::string program = app.executable.empty() ? "/bin/sleep" : app.executable;
  const pid_t pid = ::fork();
  if (pid == 0) {
    int err = 0;
    if (::setpgid(0, group) != 0) {
      err = errno;
    } else {
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
      ::execl(program.c_str(), program.c_str(), "infinity", static_cast<char*>(nullptr));
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  const bool failed = pid > 0 && ::read(report[0], &err, sizeof err) == sizeof err;
  ::close(report[0]);
  if (pid < 0) return 0;
  if (failed) {
    errno = err;
    return 0;
  }
  return pid;
}

int open_target(const Request& r, const std::filesystem::path& file) {
  SceneFileLock lock(file);
  auto state = load_scene(file);
  if (!state) return fail("open: " + state.error());
  Scene& scene = *state;
  SceneOpened opened;
  opened.activate = !r.background;
  bool found = false;
  for (const auto& a : scene.running) {
    if (answers(r, a, a.executable)) {
      opened.application = a;
      found = true;
      break;
    }
  }
  if (!found) {
    for (const auto& l : scene.launchable) {
      if (!answers(r, l, l.executable)) continue;
      if (scene.group <= 0) return fail("open: the desktop has no process group to start in");
      const pid_t pid = start(l, scene.group);
      if (pid <= 0) {
        return fail("The application " + l.name +
                    " could not be launched: " + std::strerror(errno));
      }
      opened.application = {l.name, l.bundle_id, pid, l.bundle_path, l.executable};
      opened.started = true;
      scene.running.push_back(opened.application);
      found = true;
      break;
    }
  }
  if (!found) return not_found(r);
  if (opened.activate) {
    scene.frontmost_pid = opened.application.pid;
    scene.frontmost = opened.application.name;
  }
  scene.opened.push_back(opened);
  if (!pelto::files::write_atomic(file, scene_json(scene))) {
    return fail("open: cannot record the launch in " + file.string());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  pelto::desktop::tools::log_run("open", argc, argv);
  const auto file = live_scene_file();
  std::error_code ec;
  const bool live = file && std::filesystem::exists(*file, ec);
  auto scene = live ? load_scene(*file) : current_scene();
  if (!scene) return fail("open: " + scene.error());
  if (auto status = pelto::desktop::tools::run_script(*scene, "open", argc, argv)) return *status;

  Request request;
  bool has_target = false;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-g") {
      request.background = true;
    } else if ((a == "-a" || a == "-b") && i + 1 < args.size() && !has_target) {
      request.by = a == "-a" ? By::Name : By::Bundle;
      request.target = args[++i];
      has_target = true;
    } else if (!a.empty() && a[0] != '-' && !has_target) {
      request.by = By::Path;
      request.target = a;
      has_target = true;
    } else {
      return fail("Usage: open [-g] [-a application | -b bundle-identifier | path]");
    }
  }
  if (!has_target) return fail("Usage: open [-g] [-a application | -b bundle-identifier | path]");
  if (!live) return not_found(request);
  return open_target(request, *file);
}
