#include "platform/framework/page_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/encoding/encoding.hpp"

namespace pelto::framework {

struct PageChannel::Shared : std::enable_shared_from_this<PageChannel::Shared> {
  std::mutex mu;
  int in = -1;
  std::ostream* out;
  std::weak_ptr<App> app;
  bool closed = false;
  std::map<std::string, DriverVerb, std::less<>> verbs;

  void write(const Json& line) {
    std::string text = pelto::json::dump(line);
    text.push_back('\n');
    std::lock_guard lock(mu);
    if (closed) return;
    out->write(text.data(), static_cast<std::streamsize>(text.size()));
    out->flush();
  }
  // The answer of a call that is one JSON string, given as the pieces of its text: the line is
  // written as they are escaped, a slice at a time, so no buffer holds it whole.
  void write_text(const Json& id, std::vector<std::string> pieces);
  // Through the main queue, so a refusal keeps its place among the answers; directly
  // once the application is gone.
  void write_in_order(Json line) {
    auto a = app.lock();
    if (!a || !a->run_on_main([self = shared_from_this(), line] { self->write(line); }))
      write(line);
  }
  void handle(const std::string& line);
  void handle_driver(Json id, std::string verb, const pelto::json::Value& request);
  void handle_fetch(Json id, const Json& line);
  void handle_dialog(Json id, const Json& line);
};

namespace {

// How much of a text answer is escaped before it is written: the line leaves in pieces this size
// while the reader takes the ones before.
constexpr std::size_t kTextSlice = 128 * 1024;

Json raw_reply_line(const Json& id, std::string_view bytes) {
  Json line = Json::object();
  line["id"] = id;
  line["ok"] = true;
  line["raw"] = pelto::encoding::base64_encode(bytes);
  return line;
}

// Takes the outcome whole: a reply can be megabytes of text, copied once more otherwise.
Json reply_line(const Json& id, Result<Json> outcome) {
  Json line = Json::object();
  line["id"] = id;
  line["ok"] = outcome.has_value();
  if (outcome) {
    line["result"] = std::move(*outcome);
  } else {
    line["error"] = std::move(outcome.error().message);
  }
  return line;
}

// Hands out the input's lines, each cut to at most kMaxPageChannelLine bytes (a longer
// line is consumed and reported through `too_long`). Every wait for input also watches
// the wake descriptor, so a stop ends a read that would otherwise block for ever.
class LineReader {
 public:
  LineReader(int in, int wake) : in_(in), wake_(wake), block_(64 * 1024) {}

  // False at the end of the input, on a read error, or once woken.
  bool next(std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    bool any = false;
    for (;;) {
      if (pos_ == len_ && !fill()) return any && !woken_;
      const char* start = block_.data() + pos_;
      const std::size_t avail = len_ - pos_;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', avail));
      const std::size_t take = newline ? static_cast<std::size_t>(newline - start) : avail;
      const std::size_t room = kMaxPageChannelLine - line.size();
      line.append(start, std::min(take, room));
      if (take > room) too_long = true;
      any = true;
      pos_ += take;
      if (newline) {
        ++pos_;
        return true;
      }
    }
  }

 private:
  bool fill() {
    for (;;) {
      pollfd fds[2] = {{in_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents != 0) {
        woken_ = true;
        return false;
      }
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(in_, block_.data(), block_.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
  }

  int in_;
  int wake_;
  std::vector<char> block_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool woken_ = false;
};

Json size_json(const Size& s) { return Json{{"width", s.width}, {"height", s.height}}; }

Json window_json(const Window& w) {
  auto c = w.config();
  Json out = Json::object();
  out["label"] = w.label();
  out["url"] = c.url;
  out["title"] = c.title;
  out["visible"] = c.visible;
  out["focused"] = c.focused;
  out["minimized"] = w.minimized();
  out["size"] = size_json(c.size);
  out["minSize"] = c.min_size ? size_json(*c.min_size) : Json(nullptr);
  out["position"] = c.position ? Json{{"x", c.position->x}, {"y", c.position->y}} : Json(nullptr);
  auto physical_position = w.physical_position();
  out["physicalPosition"] = physical_position
                                ? Json{{"x", physical_position->x}, {"y", physical_position->y}}
                                : Json(nullptr);
  auto physical_size = w.physical_size();
  out["physicalSize"] =
      physical_size ? Json{{"width", physical_size->width}, {"height", physical_size->height}}
                    : Json(nullptr);
  out["flags"] = Json{{"resizable", c.resizable},
                      {"minimizable", c.minimizable},
                      {"maximizable", c.maximizable},
                      {"decorations", c.decorations},
                      {"transparent", c.transparent},
                      {"alwaysOnTop", c.always_on_top},
                      {"center", c.center}};
  out["scripts"] = w.evaluated_scripts();
  return out;
}

Result<std::string> text_member(const Json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_string())
    return std::unexpected("invalid request: \"" + std::string(key) + "\" must be a string");
  return it->get<std::string>();
}

// The member when it is given, else `fallback`; given as anything but a text, it is refused.
Result<std::string> text_member_or(const Json& line, const char* key, std::string fallback) {
  if (!line.contains(key)) return fallback;
  return text_member(line, key);
}

Result<Json> windows_verb(App& app, const Json&) {
  Json out = Json::array();
  for (const auto& label : app.window_labels()) {
    if (auto w = app.window(label)) out.push_back(window_json(*w));
  }
  return out;
}

Result<Json> window_verb(App& app, const Json& line) {
  auto label = text_member(line, "label");
  if (!label) return std::unexpected(label.error());
  auto action = text_member(line, "action");
  if (!action) return std::unexpected(action.error());
  auto w = app.window(*label);
  if (!w) return std::unexpected("no window with label " + *label);
  Result<> done;
  if (*action == "close") {
    done = w->close();
  } else if (*action == "minimize") {
    done = w->minimize();
  } else if (*action == "focus") {
    done = w->set_focus();
  } else if (*action == "blur") {
    done = w->blur();
  } else {
    return std::unexpected("unknown window action " + *action);
  }
  if (!done) return std::unexpected(done.error());
  return Json(nullptr);
}

Result<Json> press_shortcut_verb(App& app, const Json& line) {
  auto accelerator = text_member(line, "accelerator");
  if (!accelerator) return std::unexpected(accelerator.error());
  if (!app.press_shortcut(*accelerator))
    return std::unexpected("shortcut " + *accelerator + " is not registered");
  return Json(nullptr);
}

Json menu_items_json(const std::vector<MenuItem>& items) {
  static constexpr const char* kKinds[] = {"item", "check", "separator", "submenu", "predefined"};
  Json out = Json::array();
  for (const auto& item : items) {
    Json j = Json::object();
    j["id"] = item.id;
    j["kind"] = kKinds[static_cast<int>(item.kind)];
    if (item.kind == MenuItem::Kind::Separator) {
      out.push_back(std::move(j));
      continue;
    }
    j["text"] = item.text;
    j["enabled"] = item.enabled;
    if (item.kind == MenuItem::Kind::Check) j["checked"] = item.checked;
    if (item.kind == MenuItem::Kind::Predefined) j["predefined"] = item.predefined;
    if (!item.accelerator.empty()) j["accelerator"] = item.accelerator;
    if (item.about) {
      j["about"] = Json{{"name", item.about->name},
                        {"version", item.about->version},
                        {"iconBytes", item.about->icon.size()}};
    }
    if (item.kind == MenuItem::Kind::Submenu) j["items"] = menu_items_json(item.children);
    out.push_back(std::move(j));
  }
  return out;
}

Result<Json> menu_verb(App& app, const Json&) {
  auto bar = app.menu();
  if (!bar) return Json(nullptr);
  return menu_items_json(bar->items);
}

Result<Json> tray_verb(App& app, const Json& line) {
  auto id = text_member_or(line, "trayId", "main-tray");
  if (!id) return std::unexpected(id.error());
  auto icon = app.tray(*id);
  if (!icon) return Json(nullptr);
  return Json{{"id", icon->id},
              {"tooltip", icon->tooltip},
              {"title", icon->title},
              {"items", menu_items_json(icon->menu.items)}};
}

Result<Json> click_menu_item_verb(App& app, const Json& line) {
  auto id = text_member(line, "itemId");
  if (!id) return std::unexpected(id.error());
  app.click_menu_item(*id);
  return Json(nullptr);
}

Result<Json> click_tray_verb(App& app, const Json& line) {
  auto kind = text_member(line, "kind");
  if (!kind) return std::unexpected(kind.error());
  static const std::map<std::string, TrayEvent::Kind, std::less<>> kKinds = {
      {"click", TrayEvent::Kind::Click},
      {"double_click", TrayEvent::Kind::DoubleClick},
      {"enter", TrayEvent::Kind::Enter},
      {"move", TrayEvent::Kind::Move},
      {"leave", TrayEvent::Kind::Leave}};
  auto k = kKinds.find(*kind);
  if (k == kKinds.end()) return std::unexpected("unknown tray event kind " + *kind);
  TrayEvent event;
  event.kind = k->second;
  auto tray = text_member_or(line, "trayId", "main-tray");
  auto button = text_member_or(line, "button", "Left");
  auto state = text_member_or(line, "state", "Up");
  for (const auto* part : {&tray, &button, &state}) {
    if (!*part) return std::unexpected(part->error());
  }
  event.tray_id = std::move(*tray);
  event.button = std::move(*button);
  event.state = std::move(*state);
  app.click_tray(event);
  return Json(nullptr);
}

}  // namespace

void widen_output_pipe(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  constexpr int kPipeBytes = 1 << 20;
  if (::fcntl(fd, F_GETPIPE_SZ) < kPipeBytes) ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

PageChannel::PageChannel(std::shared_ptr<App> app, int in, std::ostream& out)
    : shared_(std::make_shared<Shared>()), wake_fd_(::eventfd(0, EFD_CLOEXEC)) {
  shared_->in = in;
  shared_->out = &out;
  shared_->app = app;
  shared_->verbs = {{"windows", windows_verb},
                    {"window", window_verb},
                    {"press_shortcut", press_shortcut_verb},
                    {"menu", menu_verb},
                    {"tray", tray_verb},
                    {"click_menu_item", click_menu_item_verb},
                    {"click_tray", click_tray_verb}};
  // The user answers the open and save panels through the "dialog" verb, so a panel waits
  // for that answer instead of ending unanswered.
  app->dialogs().hold_unanswered(true);
  // No page runs here: a script is recorded on its window and answers null.
  app->set_script_evaluator(
      [](Window&, std::string, std::function<void(Result<Json>)> reply) { reply(Json(nullptr)); });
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
    const std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void PageChannel::start(std::function<void()> on_end) {
  if (reader_.joinable()) return;
  // Without a way to wake it the reader could never be joined: the input counts as ended.
  if (wake_fd_ < 0) {
    if (on_end) on_end();
    return;
  }
  reader_ = std::thread([shared = shared_, wake = wake_fd_, on_end = std::move(on_end)] {
    LineReader reader(shared->in, wake);
    std::string line;
    bool too_long = false;
    while (reader.next(line, too_long)) {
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
    if (!closed && on_end) on_end();
  });
}

void PageChannel::handle_line(const std::string& line) { shared_->handle(line); }

void PageChannel::Shared::write_text(const Json& id, std::vector<std::string> pieces) {
  const auto continues = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  // A piece that goes on with a character the one before began is joined to the others first.
  bool before = false;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    if (before && continues(piece.front())) {
      pieces = {pelto::json::join_pieces(std::move(pieces))};
      break;
    }
    before = true;
  }
  // The slices, each cut where no UTF-8 sequence is cut, so each is escaped as the whole text
  // would be (a run of stray continuation bytes, each its own fault, may be cut anywhere).
  std::vector<std::string_view> slices;
  for (const auto& piece : pieces) {
    std::string_view rest(piece);
    while (!rest.empty()) {
      std::size_t n = std::min(rest.size(), kTextSlice);
      while (n > 0 && n < rest.size() && continues(rest[n])) --n;
      if (n == 0) n = std::min(rest.size(), kTextSlice);
      slices.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  if (slices.empty()) slices.emplace_back();
  // The line up to the string: the reply line of an empty string, less its `""}`.
  Json head = Json::object();
  head["id"] = id;
  head["ok"] = true;
  head["result"] = "";
  std::string buffer = pelto::json::dump(head);
  buffer.resize(buffer.size() - 3);
  std::lock_guard lock(mu);
  if (closed) return;
  for (std::size_t k = 0; k < slices.size(); ++k) {
    const std::size_t at = buffer.size();
    pelto::json::append_string(buffer, slices[k]);
    // Each slice comes in quotes: only the first one's opening and the last one's closing stay.
    const std::size_t from = k == 0 ? 0 : at + 1;
    std::size_t to = buffer.size();
    if (k + 1 == slices.size()) {
      buffer += "}\n";
      to = buffer.size();
    } else {
      --to;
    }
    out->write(buffer.data() + from, static_cast<std::streamsize>(to - from));
    buffer.clear();
  }
  out->flush();
}

void PageChannel::add_driver_verb(std::string name, DriverVerb verb) {
  std::lock_guard lock(shared_->mu);
  shared_->verbs.insert_or_assign(std::move(name), std::move(verb));
}

// A page fetch from one of the application's schemes; it answers when the scheme handler
// does, which may be later and from another thread.
void PageChannel::Shared::handle_fetch(Json id, const Json& line) {
  auto uri = text_member(line, "uri");
  if (!uri) return write_in_order(reply_line(id, std::unexpected(uri.error())));
  SchemeRequest request;
  request.uri = std::move(*uri);
  auto window = text_member_or(line, "window", "main");
  if (!window) return write_in_order(reply_line(id, std::unexpected(window.error())));
  request.window_label = std::move(*window);
  auto a = app.lock();
  auto self = shared_from_this();
  if (!a || !a->run_on_main([self, weak = std::weak_ptr<App>(a), id, request]() mutable {
        auto app = weak.lock();
        if (!app)
          return self->write(
              reply_line(id, std::unexpected(std::string("the application has exited"))));
        app->fetch(std::move(request), [self, id](SchemeResponse response) {
          Json headers = Json::object();
          for (const auto& [name, value] : response.headers) headers[name] = value;
          self->write(
              reply_line(id, Json{{"status", response.status},
                                  {"headers", std::move(headers)},
                                  {"body", pelto::encoding::base64_encode(response.body)}}));
        });
      })) {
    write(reply_line(id, std::unexpected(std::string("the application is exiting"))));
  }
}

namespace {

Json filters_json(const std::vector<DialogFilter>& filters) {
  Json out = Json::array();
  for (const auto& f : filters) out.push_back(Json{{"name", f.name}, {"extensions", f.extensions}});
  return out;
}

Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// What the answered dialog was, as the user saw it.
Json shown_json(const ShownDialog& shown) {
  return std::visit(
      [](const auto& d) -> Json {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, SaveDialog>) {
          return Json{{"kind", "save"},
                      {"parent", d.parent},
                      {"title", optional_json(d.title)},
                      {"fileName", optional_json(d.file_name)},
                      {"startFolder", optional_json(d.start_folder)},
                      {"filters", filters_json(d.filters)}};
        } else if constexpr (std::is_same_v<D, OpenDialog>) {
          return Json{{"kind", "open"},
                      {"parent", d.parent},
                      {"fileName", optional_json(d.file_name)},
                      {"startFolder", optional_json(d.start_folder)},
                      {"filters", filters_json(d.filters)}};
        } else {
          return Json{{"kind", "message"}, {"parent", d.parent}, {"title", d.title},
                      {"text", d.text},    {"accept", d.accept}, {"refuse", d.refuse}};
        }
      },
      shown);
}

// The user's answer a "dialog" line gives: a path (or file URL) to pick, a cancel, or the
// message dialog's accept or refuse.
Result<DialogAnswer> dialog_answer(const Json& line) {
  const auto bad = [] {
    return std::unexpected(std::string(
        "the dialog verb takes \"path\" (a text), \"cancel\": true or \"accept\" (a boolean)"));
  };
  const bool has_path = line.contains("path"), has_cancel = line.contains("cancel"),
             has_accept = line.contains("accept");
  if (has_path + has_cancel + has_accept != 1) return bad();
  if (has_path) {
    if (!line["path"].is_string() || line["path"].get_ref<const std::string&>().empty())
      return bad();
    return DialogAnswer{DialogAnswer::Kind::Picked, line["path"].get<std::string>()};
  }
  if (has_cancel) {
    if (line["cancel"] != true) return bad();
    return DialogAnswer{DialogAnswer::Kind::Cancelled, {}};
  }
  if (!line["accept"].is_boolean()) return bad();
  return DialogAnswer{
      line["accept"].get<bool>() ? DialogAnswer::Kind::Accepted : DialogAnswer::Kind::Refused, {}};
}

}  // namespace

// Answers the dialog the application is showing, or the next one it shows; the reply comes
// once a dialog took the answer, and tells which dialog it was.
void PageChannel::Shared::handle_dialog(Json id, const Json& line) {
  auto answer = dialog_answer(line);
  if (!answer) return write_in_order(reply_line(id, std::unexpected(answer.error())));
  auto a = app.lock();
  auto self = shared_from_this();
  if (!a || !a->run_on_main([self, weak = std::weak_ptr<App>(a), id, answer = *answer] {
        auto app = weak.lock();
        if (!app)
          return self->write(
              reply_line(id, std::unexpected(std::string("the application has exited"))));
        app->dialogs().answer_showing(answer, [self, id](std::optional<ShownDialog> shown) {
          if (!shown) {
            return self->write(reply_line(
                id,
                std::unexpected(std::string("no dialog was shown before the application quit"))));
          }
          self->write(reply_line(id, shown_json(*shown)));
        });
      })) {
    write(reply_line(id, std::unexpected(std::string("the application is exiting"))));
  }
}

void PageChannel::Shared::handle_driver(Json id, std::string verb,
                                        const pelto::json::Value& request) {
  if (verb == "fetch") return handle_fetch(std::move(id), pelto::json::to_ordered(request));
  if (verb == "dialog") return handle_dialog(std::move(id), pelto::json::to_ordered(request));
  DriverVerb run;
  {
    std::lock_guard lock(mu);
    if (auto it = verbs.find(verb); it != verbs.end()) run = it->second;
  }
  if (!run) {
    write_in_order(reply_line(id, std::unexpected("unknown driver verb " + verb)));
    return;
  }
  auto a = app.lock();
  auto line = pelto::json::to_ordered(request);
  auto self = shared_from_this();
  if (!a || !a->run_on_main([self, weak = std::weak_ptr<App>(a), run, id, line] {
        auto app = weak.lock();
        Result<Json> outcome =
            app ? run(*app, line)
                : Result<Json>(std::unexpected(std::string("the application has exited")));
        self->write(reply_line(id, std::move(outcome)));
      })) {
    write(reply_line(id, std::unexpected(std::string("the application is exiting"))));
  }
}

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
  if (const auto* driver = parsed->find("driver")) {
    if (!driver->is_string()) {
      refuse(id, "invalid request: \"driver\" must be a string");
      return;
    }
    handle_driver(id, driver->text, *parsed);
    return;
  }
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
  InvokeBody body(std::move(args));
  // A raw body carries bytes (an image) instead of arguments, as Base64.
  if (const auto* raw = parsed->find("raw"); raw && !raw->is_null()) {
    std::optional<std::string> bytes;
    if (raw->is_string()) {
      if (auto decoded = pelto::encoding::base64_decode(raw->text)) bytes = std::move(*decoded);
    }
    if (!bytes) {
      refuse(id, "invalid request: \"raw\" must be Base64 text");
      return;
    }
    body = InvokeBody(std::move(*bytes));
  }
  Headers headers;
  if (const auto* h = parsed->find("headers"); h && !h->is_null()) {
    if (!h->is_object()) {
      refuse(id, "invalid request: \"headers\" must be an object of texts");
      return;
    }
    for (const auto& [name, value] : h->members) {
      if (!value.is_string()) {
        refuse(id, "invalid request: \"headers\" must be an object of texts");
        return;
      }
      headers[name] = value.text;
    }
  }

  auto app = this->app.lock();
  InvokeResponder responder(
      [shared, id](Result<Json> outcome) { shared->write(reply_line(id, std::move(outcome))); },
      [shared, id](std::string bytes) { shared->write(raw_reply_line(id, bytes)); },
      [shared, id](std::vector<std::string> pieces) { shared->write_text(id, std::move(pieces)); });
  if (!app) {
    responder.reject("the application has exited");
    return;
  }
  Invoke call{cmd->text, std::move(body), std::move(headers), std::move(window), responder};
  std::weak_ptr<App> weak = app;
  if (!app->run_on_main([weak, call = std::move(call)]() mutable {
        if (auto a = weak.lock()) a->invoke(std::move(call));
      })) {
    responder.reject("the application is exiting");
  }
}

}  // namespace pelto::framework
