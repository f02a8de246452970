#include "platform/framework/page_driver.hpp"

#include <fstream>
#include <iterator>

namespace pelto::framework {
namespace {

template <class T>
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  void set(T v) {
    std::lock_guard lock(mu);
    if (!value) value.emplace(std::move(v));
    cv.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout, [&] { return value.has_value(); });
    return value;
  }
};

}  // namespace

PageDriver::PageDriver(App& app) : app_(app), recorder_(std::make_shared<Recorder>()) {
  std::weak_ptr<Recorder> weak = recorder_;
  app_.add_event_sink([weak](const EmittedEvent& e) {
    if (auto r = weak.lock()) {
      std::lock_guard lock(r->mu);
      r->events.push_back(e);
    }
  });
}

Result<PageDriver::Answer> PageDriver::wait_for(InvokeBody body, std::string command,
                                                std::string window, Headers headers,
                                                std::chrono::milliseconds timeout) {
  auto slot = std::make_shared<Slot<Result<Answer>>>();
  std::string name = command;
  app_.invoke(Invoke{std::move(command), std::move(body), std::move(headers), std::move(window),
                     InvokeResponder(
                         [slot](Result<Json> r) {
                           if (r) return slot->set(Answer(std::move(*r)));
                           slot->set(std::unexpected(std::move(r.error())));
                         },
                         [slot](std::string bytes) { slot->set(Answer(std::move(bytes))); })});
  if (auto r = slot->wait(timeout)) return *r;
  return std::unexpected("command " + name + " was not answered in time");
}

namespace {

Result<Json> json_answer(Result<std::variant<Json, std::string>> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto* bytes = std::get_if<std::string>(&*answer))
    return std::unexpected("answered " + std::to_string(bytes->size()) + " raw bytes");
  return std::get<Json>(std::move(*answer));
}

}  // namespace

Result<Json> PageDriver::call(std::string command, Json args, std::string window, Headers headers,
                              std::chrono::milliseconds timeout) {
  return json_answer(wait_for(InvokeBody(pelto::json::from_ordered(args)), std::move(command),
                              std::move(window), std::move(headers), timeout));
}

Result<Json> PageDriver::call_raw(std::string command, std::string bytes, Headers headers,
                                  std::string window, std::chrono::milliseconds timeout) {
  return json_answer(wait_for(InvokeBody(std::move(bytes)), std::move(command), std::move(window),
                              std::move(headers), timeout));
}

Result<std::string> PageDriver::call_for_bytes(std::string command, Json args, std::string window,
                                               std::chrono::milliseconds timeout) {
  auto answer = wait_for(InvokeBody(pelto::json::from_ordered(args)), std::move(command),
                         std::move(window), {}, timeout);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto* value = std::get_if<Json>(&*answer))
    return std::unexpected("answered " + value->dump());
  return std::get<std::string>(std::move(*answer));
}

void PageDriver::emit_from_page(const std::string& window, const std::string& name,
                                const Json& payload) {
  app_.deliver_page_event(window, name, payload);
}

Result<> PageDriver::drop_files(const std::string& window, std::vector<std::string> paths) {
  auto w = app_.window(window);
  if (!w) return std::unexpected("no window " + window);
  return w->drop_files(std::move(paths));
}

Result<std::string> PageDriver::read_file(const std::string& path) {
  if (!app_.fs_scope().is_allowed(path)) return std::unexpected("forbidden path: " + path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("failed to read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool PageDriver::open_urls(std::vector<std::string> urls) {
  RunEvent event;
  event.kind = RunEvent::Kind::Opened;
  event.urls = std::move(urls);
  return app_.post_run_event(std::move(event));
}

SchemeResponse PageDriver::fetch(std::string uri, std::string window,
                                 std::chrono::milliseconds timeout) {
  auto slot = std::make_shared<Slot<SchemeResponse>>();
  SchemeRequest request;
  request.uri = std::move(uri);
  request.window_label = std::move(window);
  app_.fetch(std::move(request), [slot](SchemeResponse r) { slot->set(std::move(r)); });
  if (auto r = slot->wait(timeout)) return *r;
  return SchemeResponse{504, {{"content-type", "text/plain"}}, "no response in time"};
}

std::vector<EmittedEvent> PageDriver::events() const {
  std::lock_guard lock(recorder_->mu);
  return recorder_->events;
}

std::vector<EmittedEvent> PageDriver::take_events() {
  std::lock_guard lock(recorder_->mu);
  return std::exchange(recorder_->events, {});
}

}  // namespace pelto::framework
