// Stand-in for the system's screencapture: renders the simulated desktop to a PNG file, as the
// live desktop of the process that started it last wrote it beside PELTO_DESKTOP_SCENE (else
// that scene itself). Understands -x, -D n (1-based display), -R x,y,w,h
// (points), -w (the frontmost application's front window) and -i (an interactive
// selection, which here the user always cancels); the last argument is the file.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/desktop/capture.hpp"
#include "platform/desktop/scene.hpp"
#include "tool_log.hpp"

namespace {

using namespace pelto::desktop;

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

}  // namespace

int main(int argc, char** argv) {
  pelto::desktop::tools::log_run("screencapture", argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return fail("usage: screencapture [-x] [-D n | -R x,y,w,h | -w | -i] file");
  const std::string file = args.back();
  args.pop_back();

  enum class Target { Screen, Display, Region, Window, Interactive } target = Target::Screen;
  unsigned long display_number = 1;
  Rect region;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-x") continue;
    if (a == "-w") {
      target = Target::Window;
    } else if (a == "-i") {
      target = Target::Interactive;
    } else if (a == "-D" && i + 1 < args.size()) {
      target = Target::Display;
      try {
        display_number = std::stoul(args[++i]);
      } catch (const std::exception&) {
        return fail("invalid display number");
      }
    } else if (a == "-R" && i + 1 < args.size()) {
      target = Target::Region;
      if (!parse_region(args[++i], region)) return fail("invalid rectangle");
    } else {
      return fail("unknown option " + a);
    }
  }

  auto scene = current_scene();
  if (!scene) return fail(scene.error());
  CapturedImage captured;
  switch (target) {
    case Target::Interactive:
      return 1;  // the user cancelled the selection
    case Target::Screen:
    case Target::Display: {
      const Display* d =
          target == Target::Screen ? scene->main_display() : scene->display(display_number - 1);
      if (display_number == 0 || !d) return fail("Invalid display specified");
      captured = capture_display(*scene, *d);
      break;
    }
    case Target::Region: {
      const Display* main = scene->main_display();
      captured = render_points(*scene, region, main ? main->scale : 1);
      break;
    }
    case Target::Window: {
      const SceneWindow* w = scene->frontmost_window();
      if (!w) return fail("no window to capture");
      auto image = capture_window(*scene, w->number);
      if (!image) return fail(image.error());
      captured = std::move(*image);
      break;
    }
  }
  auto png = encode_png(to_rgba(captured));
  if (!png) return fail(png.error());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(png->data(), static_cast<std::streamsize>(png->size()));
  if (!out.flush()) return fail("cannot write " + file);
  return 0;
}
