// The browser hub's frames: one link from the companion's origin writes the input's frames, cut
// at NUL bytes ("$TOKEN" in them stands for the hub's link token, so a hello can pass), to a
// hub on a loopback listener, then closes. Whatever the frames, the hub stays up and the link
// is gone from its state once the connection has ended.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "common/async/runtime.hpp"
#include "fuzz_support.hpp"
#include "node_runtime/domains/browser_runtime/hub.hpp"
#include "node_runtime/domains/browser_runtime/native_host.hpp"
#include "tests/support/websocket/ws_test_client.hpp"

namespace {

namespace br = pelto::node_runtime::browser_runtime;

struct Hub {
  pelto::async::Runtime runtime{2};
  std::shared_ptr<br::BrowserLinkHub> hub = br::BrowserLinkHub::create();
  std::uint16_t port = 0;
  pelto::async::TaskHandle accept;

  Hub() {
    auto listener = br::bind_hub_listener(runtime.executor());
    if (!listener) pelto::fuzz::fail("the hub cannot listen: " + listener.error());
    port = (*listener)->port();
    accept = pelto::async::spawn(runtime.executor(),
                                 br::browser_link_accept_loop(hub, std::move(*listener)), "accept");
  }

  std::size_t links() {
    std::lock_guard lock(hub->state_mutex());
    return hub->state().links.size();
  }
};

Hub& hub() {
  static Hub h;
  return h;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (64u << 10)) return 0;
  auto& h = hub();
  pelto::test::WsTestClient client;
  auto connected =
      client.connect("ws://127.0.0.1:" + std::to_string(h.port) + "/browser-link", {},
                     {{"Origin", "chrome-extension://" + std::string(br::kCompanionExtensionId)}});
  if (!connected) pelto::fuzz::fail("the hub refused the companion: " + connected.error().message);
  std::string_view rest = pelto::fuzz::as_text(data, size);
  for (int frames = 0; frames < 32 && !rest.empty(); ++frames) {
    const auto cut = rest.find('\0');
    std::string frame(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    replace_all(frame, "$TOKEN", h.hub->token());
    client.send(frame);
  }
  client.close();
  client.connection().wait_closed(std::chrono::seconds(5));
  // The session leaves the hub's state when it ends, which follows the close.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (h.links() != 0) {
    if (std::chrono::steady_clock::now() > until)
      pelto::fuzz::fail("a closed link stays registered");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
