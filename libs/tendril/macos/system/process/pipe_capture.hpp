#pragma once
// A child's two output pipes read to their end on the caller's thread, with bounded memory:
// of each, the first 8 MiB are kept and the last 4 KiB of everything, so a child that writes
// more is never blocked on a full pipe and its excess is discarded. Both pipes are read as
// their bytes come, whichever one the caller waits for, so a child never blocks on the other.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/files/files.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril::macos {

inline constexpr std::size_t kCaptureHeadBytes = 8'388'608;
inline constexpr std::size_t kCaptureTailBytes = 4'096;

struct CapturedPipe {
  std::string head;  // the first kCaptureHeadBytes read
  std::string tail;  // the last kCaptureTailBytes of everything read
  bool exceeded = false;
};

// Appends `bytes` to `tail`, keeping only its last kCaptureTailBytes.
void push_tail_bytes(std::string& tail, std::string_view bytes);
// Adds one read to a capture: as much as the head has room for, all of it to the tail.
void capture_bytes(CapturedPipe& capture, std::string_view bytes);

enum class OutputPipe { Stdout, Stderr };

class OutputPipes {
 public:
  // Takes the read ends of the child's standard output and error.
  OutputPipes(pelto::files::UniqueFd out, pelto::files::UniqueFd err);

  // Reads both pipes until `pipe` has reached its end (or failed); false when `deadline`
  // passed first.
  bool read_to_end(OutputPipe pipe, const Deadline& deadline);
  CapturedPipe& capture(OutputPipe pipe) { return side(pipe).capture; }
  // The errno of a read that failed and ended the pipe.
  std::optional<int> read_error(OutputPipe pipe) { return side(pipe).error; }

 private:
  struct Side {
    pelto::files::UniqueFd fd;
    CapturedPipe capture;
    std::optional<int> error;
    bool ended() const { return !fd.valid(); }
  };
  Side& side(OutputPipe pipe) { return pipe == OutputPipe::Stdout ? out_ : err_; }
  // Takes what the pipe holds now, ending it at its end of file or on an error.
  void read_ready(Side& side);

  Side out_;
  Side err_;
};

}  // namespace tendril::macos
