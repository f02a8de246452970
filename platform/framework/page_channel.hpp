#pragma once
// The page channel: plays the pages over a line-oriented JSON stream, so the application
// can be run and scripted without a web view.
//
//   in:  {"id":1,"window":"main","cmd":"<front-end command>","args":{...}}   ("window"
//        defaults to "main", "args" to {})
//   out: {"id":1,"ok":true,"result":...} or {"id":1,"ok":false,"error":"<text>"} per call,
//        {"event":"<name>","target":"<window label>"|null,"payload":...} per event emitted
//        to the pages.
//   driver lines: {"id":1,"driver":"<verb>",...} play the user or the system (press a key,
//        close a window, answer a dialog) or read the models (windows, menus); they answer
//        like calls. While the channel is there, a dialog without a scripted answer stays
//        showing until a "dialog" line answers it.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>

#include "platform/framework/app.hpp"

namespace pelto::framework {

// A driver verb: runs on the main thread with the whole request line.
using DriverVerb = std::function<Result<Json>(App&, const Json& line)>;

class PageChannel {
 public:
  // Events are written from construction on. `in` is a file descriptor the channel reads
  // and never closes.
  PageChannel(std::shared_ptr<App> app, int in, std::ostream& out);
  // Stops writing, wakes the reader even when it is blocked on its input, and joins it;
  // `on_end` does not run then, so it must not destroy the channel itself.
  ~PageChannel();
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;

  // Starts reading; each call is handed to the main thread's queue. `on_end` runs once, on
  // the reader's thread, when the input ends.
  void start(std::function<void()> on_end);

  // Handles one input line (the reader calls this; tests may too).
  void handle_line(const std::string& line);

  // Adds a verb beside the framework's own ("windows", "window", "press_shortcut").
  void add_driver_verb(std::string name, DriverVerb verb);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  int wake_fd_ = -1;
  std::thread reader_;
};

// Lets a pipe on `fd` (the channel's output) hold up to 1 MiB, so a reply of megabytes crosses
// it in far fewer turns of writer and reader; anything but a pipe, or a refusal, leaves it as
// it is.
void widen_output_pipe(int fd);

// The largest input line the channel accepts.
inline constexpr std::size_t kMaxPageChannelLine = 16u << 20;

}  // namespace pelto::framework
