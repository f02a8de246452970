// Entry point: the application shell, or (later) the browser's native-messaging host.
#include <cstring>
#include <iostream>

#include "common/log/log.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << "pelto " << PELTO_VERSION << "\n";
      return 0;
    }
  }
  pelto::log::init();
  pelto::log::get("pelto")->info("pelto {} starting", PELTO_VERSION);
  pelto::log::get("pelto")->info("nothing to run yet; exiting");
  return 0;
}
