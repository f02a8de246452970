#include "platform/framework/page_channel.hpp"

#include <istream>
#include <ostream>

namespace pelto::framework {

struct PageChannel::Shared : std::enable_shared_from_this<PageChannel::Shared> {
  std::mutex mu;
  std::istream* in;
  std::ostream* out;
  std::weak_ptr<App> app;
  bool closed = false;
  std::atomic<bool> reader_done{false};

  void write(const Json& line) {
    std::string text = pelto::json::dump(line);
    std::lock_guard lock(mu);
    if (closed) return;
    *out << text << '\n' << std::flush;
  }
  // Through the main queue, so a refusal keeps its place among the answers; directly
  // once the application is gone.
  void write_in_order(Json line) {
    auto a = app.lock();
    if (!a || !a->run_on_main([self = shared_from_this(), line] { self->write(line); }))
      write(line);
  }
  void handle(const std::string& line);
};

namespace {

Json reply_line(const Json& id, const Result<Json>& outcome) {
  Json line = Json::object();
  line["id"] = id;
  line["ok"] = outcome.has_value();
  if (outcome) {
    line["result"] = *outcome;
  } else {
    line["error"] = outcome.error();
  }
  return line;
}

// Reads one line of at most kMaxPageChannelLine bytes; false at end of input. A longer
// line is consumed and reported through `too_long`.
bool read_line(std::istream& in, std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  auto* buf = in.rdbuf();
  bool any = false;
  for (;;) {
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) return any;
    any = true;
    if (c == '\n') return true;
    if (line.size() < kMaxPageChannelLine) {
      line.push_back(static_cast<char>(c));
    } else {
      too_long = true;
    }
  }
}

}  // namespace

PageChannel::PageChannel(std::shared_ptr<App> app, std::istream& in, std::ostream& out)
    : shared_(std::make_shared<Shared>()) {
  shared_->in = &in;
  shared_->out = &out;
  shared_->app = app;
  std::weak_ptr<Shared> weak = shared_;
  app->add_event_sink([weak](const EmittedEvent& event) {
    auto shared = weak.lock();
    if (!shared) return;
    Json line = Json::object();
    line["event"] = event.name;
    line["target"] = event.target ? Json(*event.target) : Json(nullptr);
    line["payload"] = event.payload;
    shared->write(line);
  });
}

PageChannel::~PageChannel() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
  }
  if (reader_.joinable()) {
    if (shared_->reader_done.load()) {
      reader_.join();
    } else {
      reader_.detach();
    }
  }
}

void PageChannel::start(std::function<void()> on_end) {
  if (reader_.joinable()) return;
  // The reader holds only the shared part: it may outlive this object.
  reader_ = std::thread([shared = shared_, on_end = std::move(on_end)] {
    std::string line;
    bool too_long = false;
    while (read_line(*shared->in, line, too_long)) {
      {
        std::lock_guard lock(shared->mu);
        if (shared->closed) break;
      }
      if (too_long) {
        shared->write_in_order(
            reply_line(nullptr, std::unexpected(std::string("request line is too long"))));
        continue;
      }
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      shared->handle(line);
    }
    bool closed;
    {
      std::lock_guard lock(shared->mu);
      closed = shared->closed;
    }
    shared->reader_done.store(true);
    if (!closed && on_end) on_end();
  });
}

void PageChannel::handle_line(const std::string& line) { shared_->handle(line); }

void PageChannel::Shared::handle(const std::string& line) {
  auto shared = shared_from_this();
  // Refusals go through the main queue too, so answers keep the order of the requests.
  auto refuse = [&](Json id, std::string error) {
    write_in_order(reply_line(id, std::unexpected(std::move(error))));
  };
  auto parsed = pelto::json::parse(line);
  if (!parsed) {
    refuse(nullptr, "invalid request: " + parsed.error().message);
    return;
  }
  if (!parsed->is_object()) {
    refuse(nullptr, "invalid request: expected a JSON object");
    return;
  }
  Json id = nullptr;
  if (const auto* v = parsed->find("id")) id = pelto::json::to_ordered(*v);
  const auto* cmd = parsed->find("cmd");
  if (!cmd || !cmd->is_string()) {
    refuse(id, "invalid request: \"cmd\" must be a string");
    return;
  }
  std::string window = "main";
  if (const auto* w = parsed->find("window"); w && !w->is_null()) {
    if (!w->is_string()) {
      refuse(id, "invalid request: \"window\" must be a string");
      return;
    }
    window = w->text;
  }
  pelto::json::Value args;
  args.kind = pelto::json::Value::Kind::Object;
  if (const auto* a = parsed->find("args"); a && !a->is_null()) args = *a;

  auto app = this->app.lock();
  InvokeResponder responder(
      [shared, id](Result<Json> outcome) { shared->write(reply_line(id, outcome)); });
  if (!app) {
    responder.reject("the application has exited");
    return;
  }
  Invoke call{cmd->text, InvokeBody(std::move(args)), {}, std::move(window), responder};
  std::weak_ptr<App> weak = app;
  if (!app->run_on_main([weak, call = std::move(call)]() mutable {
        if (auto a = weak.lock()) a->invoke(std::move(call));
      })) {
    responder.reject("the application is exiting");
  }
}

}  // namespace pelto::framework
