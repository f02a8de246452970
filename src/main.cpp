// Entry point: the automation library's permission helper or guide, the browser's
// native-messaging host, or the application shell.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "app/shell/shell.hpp"
#include "common/files/files.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/browser_runtime/native_host.hpp"
#include "platform/desktop/desktop_services.hpp"
#include "tendril/macos/macos_adapter.hpp"
#include "xlsx_engine/engine/process_engine.hpp"

int main(int argc, char** argv) {
  // The automation library prompts and guides through this very executable started again in a
  // role of its own: it answers the library and exits, and must not start a second application.
  if (auto code = tendril::macos::run_permission_role()) {
    std::fflush(nullptr);
    std::_Exit(*code);
  }
  // Chosen before anything starts: a browser that runs the host reads frames on stdout only.
  if (auto origin = pelto::node_runtime::browser_runtime::native_host_origin(argc, argv)) {
    std::_Exit(pelto::node_runtime::browser_runtime::native_host_loop(
        *origin, 0, 1, pelto::files::app_data_dir() / "browser-link.json"));
  }
  pelto::app::ShellOptions options;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--version") == 0) {
      std::cout << "pelto " << PELTO_VERSION << "\n";
      return 0;
    }
    if (i > 0 && std::strcmp(argv[i], "--page-channel") == 0) options.page_channel = true;
    options.args.emplace_back(argv[i]);
  }
  pelto::log::init();
  pelto::log::get("pelto")->info("pelto {} starting{}", PELTO_VERSION,
                                 options.page_channel ? " with the page channel" : " headless");
  int code = pelto::app::app_run(std::move(options));
  // Work the shell gave up on (a disconnect past its bound) must not hold the exit, and no
  // destructor runs past it: what the desktop and the workbook engine started for this process
  // ends here.
  pelto::desktop::end_desktop_services();
  xlsx_engine::end_open_sessions(std::chrono::seconds(2));
  std::fflush(nullptr);
  std::_Exit(code);
}
