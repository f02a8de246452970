// Stand-in for the system's screencapture: renders the simulated desktop to a PNG file, as the
// live desktop of the process that started it last wrote it beside PELTO_DESKTOP_SCENE (else
// that scene itself). Understands -x, -t png, -o (no shadow; the renderer draws none),
// -D n (the n-th display of the active list, the main one first), -R x,y,w,h (points),
// -l n (the window with that number), -w (the frontmost application's front window) and -i
// (an interactive selection, which here the user always cancels); the last argument is the
// file. The scene's tool faults make it refuse as without the Screen Recording permission,
// write its file in a wrong form, or wait for a captured window's owner to exit.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/scene/capture.hpp"
#include "platform/desktop/scene/scene.hpp"
#include "tool_log.hpp"

namespace {

using namespace pelto::desktop;

enum class Target { Screen, Display, Region, Window, FrontWindow, Interactive };

struct Request {
  Target target = Target::Screen;
  unsigned long number = 1;  // the display (1-based) or the window
  Rect region;
  std::string file;
};

int fail(const std::string& text) {
  std::fprintf(stderr, "screencapture: %s\n", text.c_str());
  return 1;
}

bool parse_region(const std::string& text, Rect& out) {
  double v[4];
  char tail = 0;
  if (std::sscanf(text.c_str(), "%lf,%lf,%lf,%lf%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) {
    return false;
  }
  out = {v[0], v[1], v[2], v[3]};
  return v[2] > 0 && v[3] > 0;
}

bool parse_number(const std::string& text, unsigned long& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  try {
    out = std::stoul(text);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The request, or the complaint to print.
std::string parse_request(std::vector<std::string> args, Request& request) {
  if (args.empty())
    return "usage: screencapture [-x] [-o] [-t png] [-D n | -l n | -R x,y,w,h | -w | -i] file";
  request.file = args.back();
  args.pop_back();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "-x" || a == "-o") continue;
    if (a == "-w") {
      request.target = Target::FrontWindow;
    } else if (a == "-i") {
      request.target = Target::Interactive;
    } else if (a == "-t" && has_value) {
      if (args[++i] != "png") return "unsupported image type " + args[i];
    } else if ((a == "-D" || a == "-l") && has_value) {
      request.target = a == "-D" ? Target::Display : Target::Window;
      if (!parse_number(args[++i], request.number)) {
        return a == "-D" ? "invalid display number" : "invalid window number";
      }
    } else if (a == "-R" && has_value) {
      request.target = Target::Region;
      if (!parse_region(args[++i], request.region)) return "invalid rectangle";
    } else {
      return "unknown option " + a;
    }
  }
  return {};
}

std::expected<CapturedImage, std::string> render(const Scene& scene, const Request& request) {
  switch (request.target) {
    case Target::Screen:
    case Target::Display: {
      const Display* d = request.target == Target::Screen ? scene.main_display()
                                                          : scene.display(request.number - 1);
      if (request.number == 0 || !d) return std::unexpected("Invalid display specified");
      return capture_display(scene, *d);
    }
    case Target::Region: {
      const Display* main = scene.main_display();
      return render_points(scene, request.region, main ? main->scale : 1);
    }
    case Target::FrontWindow: {
      const SceneWindow* w = scene.frontmost_window();
      if (!w) return std::unexpected("no window to capture");
      auto image = capture_window(scene, w->number);
      if (!image) return std::unexpected(image.error().message);
      return std::move(*image);
    }
    case Target::Window: {
      auto image = capture_window(scene, static_cast<std::uint32_t>(request.number));
      if (!image) return std::unexpected("could not create image from window");
      return std::move(*image);
    }
    case Target::Interactive:
      break;
  }
  return std::unexpected("nothing to capture");
}

bool write_file(const std::string& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

// The file in the form the scene asks for; false when it could not be made.
bool write_output(const std::string& file, const std::string& png, const std::string& form) {
  if (form.empty()) return write_file(file, png);
  if (form == "junk")
    return write_file(file, "screencapture wrote this text instead of an image\n");
  if (form == "short") return write_file(file, std::string_view(png).substr(0, 23));
  if (form == "directory") return ::mkdir(file.c_str(), 0700) == 0;
  if (form == "oversize") {
    if (!write_file(file, {})) return false;
    return ::truncate(file.c_str(), (off_t{64} << 20) + 1) == 0;
  }
  if (form == "link") {
    // A real capture at the link's far end, outside the capture's folder, so a reader that
    // followed the link would take it.
    const auto scene = scene_file();
    const std::filesystem::path folder =
        scene ? scene->parent_path() : std::filesystem::temp_directory_path();
    const std::string target = (folder / "screencapture-link-target.png").string();
    return write_file(target, png) && ::symlink(target.c_str(), file.c_str()) == 0;
  }
  return false;
}

// The process of the captured window has ended, or ten seconds passed.
void wait_for_exit(std::int32_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid > 0 && ::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  pelto::desktop::tools::log_run("screencapture", argc, argv);
  Request request;
  if (auto complaint = parse_request({argv + 1, argv + argc}, request); !complaint.empty()) {
    return fail(complaint);
  }
  auto scene = current_scene();
  if (!scene) return fail(scene.error());
  if (request.target == Target::Interactive) return 1;  // the user cancelled the selection
  if (scene->tool_faults.screen_recording_denied) {
    return fail("not authorized to capture the screen");
  }
  auto captured = render(*scene, request);
  if (!captured) return fail(captured.error());
  auto png = encode_png(to_rgba(*captured));
  if (!png) return fail(png.error());
  if (!write_output(request.file, *png, scene->tool_faults.screencapture_output)) {
    return fail("cannot write " + request.file);
  }
  if (request.target == Target::Window && scene->tool_faults.screencapture_waits_for_owner) {
    for (const auto& w : scene->windows) {
      if (w.number == request.number) wait_for_exit(w.pid);
    }
  }
  return 0;
}
