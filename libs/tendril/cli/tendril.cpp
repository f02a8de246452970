// The automation library's command-line program. Started with the overlay protocol marker in
// its environment it is an agent-cursor overlay process, and nothing else; otherwise it runs
// the command its arguments name.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop/live_desktop.hpp"
#include "platform/desktop/system/processes.hpp"
#include "tendril/macos/macos_adapter.hpp"

namespace {

constexpr const char* kUsage =
    "usage: tendril cursor-control   (one agent-cursor overlay control as JSON on standard "
    "input)\n";
// A control is far smaller; the overlay client itself refuses more than 4,096 encoded bytes.
constexpr std::size_t kMaxControlInput = 65'536;

void print_error(const tendril::AdapterError& error) {
  std::fprintf(stderr, "tendril: %s\n", tendril::error_one_line(error).c_str());
  if (error.cause) std::fprintf(stderr, "tendril: cause: %s\n", error.cause->c_str());
}

// Sends the control read from standard input through the adapter's overlay client, which
// starts the session's overlay process when it needs one.
int cursor_control(const tendril::macos::MacosAdapter& adapter) {
  std::string input;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "tendril: cannot read standard input: %s\n", std::strerror(errno));
      return 1;
    }
    if (n == 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
    if (input.size() > kMaxControlInput) {
      std::fprintf(stderr, "tendril: the control on standard input exceeds %zu bytes\n",
                   kMaxControlInput);
      return 1;
    }
  }
  auto control = tendril::deserialize_cursor_overlay_control(input);
  if (!control) {
    std::fprintf(stderr, "tendril: Could not decode cursor overlay control: %s\n",
                 control.error().message.c_str());
    return 1;
  }
  auto sent = adapter.control_cursor_overlay(*control);
  if (!sent) {
    print_error(sent.error());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // An overlay process draws on the desktop of the process that started it, and the commands
  // speak only to overlay processes, so the program is that desktop's guest.
  auto faces = pelto::desktop::guest_desktop_faces();
  if (!faces) {
    std::fprintf(stderr, "tendril: %s\n", faces.error().message.c_str());
    return 1;
  }
  const tendril::macos::MacosAdapter adapter(faces->desktop,
                                             pelto::desktop::system_process_table());
  auto outcome = adapter.run_cursor_overlay_child();
  if (!outcome) {
    print_error(outcome.error());
    return 1;
  }
  if (*outcome == tendril::OverlayChildOutcome::Ended) return 0;
  if (argc == 2 && std::string_view(argv[1]) == "cursor-control") return cursor_control(adapter);
  std::fprintf(stderr, "tendril: not an overlay child, and no command given\n%s", kUsage);
  return 2;
}
