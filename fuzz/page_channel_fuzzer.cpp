// The page channel's input lines, played against the headless framework with a main and a
// mini-chat window and a router that answers one command: every line the channel writes is a
// JSON object, an answer (with its "ok") or an event, and the run ends when the input does.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "common/json/json.hpp"
#include "fuzz_support.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/page_channel.hpp"

namespace {

namespace fw = pelto::framework;

fw::AppConfig config() {
  fw::AppConfig c;
  c.product_name = "Fuzz";
  fw::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  c.windows.push_back(main);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (64u << 10)) return 0;
  const int in = ::memfd_create("page-channel", MFD_CLOEXEC);
  if (in < 0) pelto::fuzz::fail("memfd_create failed");
  if (size > 0 && ::write(in, data, size) != static_cast<ssize_t>(size)) {
    pelto::fuzz::fail("cannot fill the input");
  }
  ::lseek(in, 0, SEEK_SET);
  auto app = std::make_shared<fw::App>(config());
  if (!app->build(nullptr)) pelto::fuzz::fail("the application does not build");
  (void)app->create_window(fw::WindowConfig{.label = "mini-chat"});
  app->set_command_router([](fw::App& a, fw::Invoke& call) {
    if (call.command != "echo") return false;
    (void)a.emit("echoed", fw::Json{{"window", call.window_label}});
    call.responder.resolve(fw::Json("echo"));
    return true;
  });
  std::ostringstream out;
  {
    fw::PageChannel channel(app, in, out);
    channel.start([&] { app->exit(0); });
    if (app->run(nullptr) != 0) pelto::fuzz::fail("the run ended with a failure");
  }
  app->cleanup_before_exit();
  ::close(in);
  std::istringstream lines(out.str());
  std::string line;
  while (std::getline(lines, line)) {
    auto parsed = pelto::json::parse(line);
    if (!parsed || !parsed->is_object() || (!parsed->find("ok") && !parsed->find("event"))) {
      pelto::fuzz::fail("the channel wrote a line that is neither an answer nor an event: " + line);
    }
  }
  return 0;
}
