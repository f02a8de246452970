#include "tendril/macos/system/process/pipe_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tendril::macos {

namespace {

// As much as a pipe holds by default: a long output takes few reads and wake-ups.
constexpr std::size_t kReadBytes = 65'536;

// The poll time-out for what is left: whole milliseconds rounded up, so the wait never ends
// just before the deadline and spins.
int poll_timeout(const Deadline& deadline) {
  const auto left = deadline_remaining(deadline).to_chrono();
  const auto ms = (left + std::chrono::milliseconds(1) - std::chrono::nanoseconds(1)) /
                  std::chrono::milliseconds(1);
  return static_cast<int>(std::min<std::int64_t>(ms, 1'000'000));
}

}  // namespace

void push_tail_bytes(std::string& tail, std::string_view bytes) {
  if (bytes.size() >= kCaptureTailBytes) {
    tail.assign(bytes.substr(bytes.size() - kCaptureTailBytes));
    return;
  }
  const std::size_t keep = kCaptureTailBytes - bytes.size();
  if (tail.size() > keep) tail.erase(0, tail.size() - keep);
  tail.append(bytes);
}

void capture_bytes(CapturedPipe& capture, std::string_view bytes) {
  const std::size_t room =
      capture.head.size() < kCaptureHeadBytes ? kCaptureHeadBytes - capture.head.size() : 0;
  capture.head.append(bytes.substr(0, std::min(room, bytes.size())));
  push_tail_bytes(capture.tail, bytes);
  if (room < bytes.size()) capture.exceeded = true;
}

OutputPipes::OutputPipes(pelto::files::UniqueFd out, pelto::files::UniqueFd err) {
  out_.fd = std::move(out);
  err_.fd = std::move(err);
  // Each pipe is read until it is empty and only then waited on, so a busy pipe costs no polls.
  for (Side* s : {&out_, &err_}) {
    const int flags = ::fcntl(s->fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(s->fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      s->error = errno;
      s->fd.reset();
    }
  }
}

void OutputPipes::read_ready(Side& side) {
  char buffer[kReadBytes];
  for (;;) {
    const ssize_t n = ::read(side.fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      capture_bytes(side.capture, std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0) side.error = errno;
    side.fd.reset();
    return;
  }
}

bool OutputPipes::read_to_end(OutputPipe pipe, const Deadline& deadline) {
  Side& wanted = side(pipe);
  for (;;) {
    for (Side* s : {&out_, &err_}) {
      if (!s->ended()) read_ready(*s);
    }
    if (wanted.ended()) return true;
    if (deadline_is_expired(deadline)) return false;
    pollfd fds[2];
    nfds_t count = 0;
    for (Side* s : {&out_, &err_}) {
      if (!s->ended()) fds[count++] = {s->fd.get(), POLLIN, 0};
    }
    if (::poll(fds, count, poll_timeout(deadline)) < 0 && errno != EINTR) {
      wanted.error = errno;
      wanted.fd.reset();
      return true;
    }
  }
}

}  // namespace tendril::macos
