// Awaiting work run by another thread's own queue (the main thread's event loop, say), which is
// no executor of the runtime.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/async/reply_slot.hpp"
#include "common/async/task.hpp"

namespace pelto::async {

namespace detail {

// Closes the answer when the queued work is dropped without running (its queue ended), so
// the waiter learns at once.
template <class R>
class PostedAnswer {
 public:
  explicit PostedAnswer(ReplySlot<R> slot) : slot_(std::move(slot)) {}
  PostedAnswer(const PostedAnswer&) = delete;
  PostedAnswer& operator=(const PostedAnswer&) = delete;
  ~PostedAnswer() { slot_.close(); }
  void set(R value) { slot_.set(std::move(value)); }

 private:
  ReplySlot<R> slot_;
};

}  // namespace detail

// Hands `work` to `post` (a queue taking std::function<void()>, true when it took it), and
// resumes on the caller's executor with what the work returned; nullopt when the queue refused
// it or dropped it unrun. The wait is cancellable; cancelled, the work may still run.
template <class Post, class F>
Task<std::optional<std::invoke_result_t<F&>>> run_posted(Post post, F work) {
  using R = std::invoke_result_t<F&>;
  ReplySlot<R> answer;
  auto reply = std::make_shared<detail::PostedAnswer<R>>(answer);
  const bool queued = post(
      std::function<void()>([reply, work = std::move(work)]() mutable { reply->set(work()); }));
  reply.reset();
  if (!queued) co_return std::nullopt;
  auto wait = answer.take();
  co_return co_await std::move(wait);
}

}  // namespace pelto::async
