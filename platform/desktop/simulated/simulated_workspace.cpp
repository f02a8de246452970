// The simulated desktop's workspace face: its applications as the framework's objects, the
// front, opening, termination, screens, the framework's threads and the exceptions a scene
// scripts. It only answers; what to make of the answers is the caller's.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>

#include "common/clock/clock.hpp"
#include "common/encoding/ascii.hpp"
#include "common/files/child_wait.hpp"
#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/simulated/simulated_desktop_model.hpp"
#include "platform/desktop/system/processes.hpp"

namespace pelto::desktop {

using nlohmann::json;

namespace {

constexpr int kMaxRepeatedEntries = 100'000;
constexpr double kMenuBarPoints = 25;

bool same_ascii_folded(std::string_view a, std::string_view b) {
  return encoding::ascii_lower(a) == encoding::ascii_lower(b);
}

// This process's own short name, as the workspace names the current application.
std::string own_name() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "pelto" : name;
}

}  // namespace

std::optional<double> process_start(pid_t pid) {
  auto record = system_process_table()->read(pid, false);
  if (!record || !*record) return std::nullopt;
  return static_cast<double>((*record)->start.seconds) +
         static_cast<double>((*record)->start.micros) / 1e6;
}

// An object of another class in the workspace's lists.
class SimulatedDesktop::PlainObject final : public NsObject {
 public:
  explicit PlainObject(std::string name) : name_(std::move(name)) {}
  std::string_view class_name() const override { return name_; }

 private:
  std::string name_;
};

// A running application: its properties as they were when it was listed, its state read live.
class SimulatedDesktop::RunningApplicationObject final : public NsRunningApplication {
 public:
  RunningApplicationObject(std::weak_ptr<SimulatedDesktop> desktop, const Application& app)
      : desktop_(std::move(desktop)),
        raises_(desktop_.lock()->raises_),
        serial_(app.serial),
        pid_(app.pid),
        label_(app.name),
        name_(app.localized_name),
        bundle_(app.bundle_id),
        url_(app.executable_url),
        policy_(app.policy),
        launch_(app.launch_date) {}

  pid_t process_identifier() const override {
    raise("process_identifier");
    return pid_;
  }
  std::optional<std::string> localized_name() const override {
    raise("localized_name");
    return name_;
  }
  std::optional<std::string> bundle_identifier() const override {
    raise("bundle_identifier");
    return bundle_;
  }
  std::optional<std::string> executable_url() const override {
    raise("executable_url");
    return url_;
  }
  ActivationPolicy activation_policy() const override {
    raise("activation_policy");
    return policy_;
  }
  std::optional<double> launch_date() const override {
    raise("launch_date");
    return launch_;
  }
  bool terminated() const override {
    raise("terminated");
    if (serial_ == 0) return false;
    auto d = desktop_.lock();
    if (!d) return true;  // the whole desktop has ended
    std::lock_guard lock(d->mu_);
    return d->app_by_serial(serial_) == nullptr;
  }
  bool finished_launching() const override {
    raise("finished_launching");
    if (serial_ == 0) return true;
    auto d = desktop_.lock();
    if (!d) return false;
    std::lock_guard lock(d->mu_);
    const Application* app = d->app_by_serial(serial_);
    return app && app->finished_launching;
  }
  bool activate(unsigned options) override {
    raise("activate");
    auto d = desktop_.lock();
    if (!d) return false;
    {
      std::lock_guard lock(d->mu_);
      d->activations_.push_back({pid_, options});
      if (serial_ != 0 && !d->app_by_serial(serial_)) return false;
      d->frontmost_ = pid_;
    }
    d->publish();
    return true;
  }
  bool terminate() override {
    raise("terminate");
    auto d = desktop_.lock();
    return d && serial_ != 0 && d->end_application(serial_, SIGTERM, true);
  }
  bool force_terminate() override {
    raise("force_terminate");
    auto d = desktop_.lock();
    return d && serial_ != 0 && d->end_application(serial_, SIGKILL, true);
  }

 private:
  void raise(std::string_view call) const { raises_->raise_if_scripted(call, label_); }

  std::weak_ptr<SimulatedDesktop> desktop_;
  std::shared_ptr<Raises> raises_;
  std::uint64_t serial_;  // 0: this process, the current application
  pid_t pid_;
  std::string label_;
  std::optional<std::string> name_, bundle_, url_;
  ActivationPolicy policy_;
  std::optional<double> launch_;
};

// A framework thread: its start runs the body on a thread of its own, after which the framework
// is multithreaded, unless the scene holds the thread back or keeps the framework single.
class SimulatedDesktop::ThreadObject final : public NsThread {
 public:
  ThreadObject(std::weak_ptr<SimulatedDesktop> desktop, std::function<void()> body,
               std::string mode)
      : desktop_(std::move(desktop)), body_(std::move(body)), mode_(std::move(mode)) {}
  ~ThreadObject() override {
    if (thread_.joinable()) thread_.join();
  }
  void start() override {
    if (mode_ == "never_finish" || thread_.joinable()) return;
    thread_ = std::thread([this] {
      if (body_) body_();
      if (auto d = desktop_.lock(); d && mode_ != "single_threaded") {
        std::lock_guard lock(d->mu_);
        d->multithreaded_ = true;
      }
      finished_ = true;
    });
  }
  bool finished() override { return finished_; }

 private:
  std::weak_ptr<SimulatedDesktop> desktop_;
  std::function<void()> body_;
  std::string mode_;
  std::thread thread_;
  std::atomic<bool> finished_ = false;
};

void SimulatedDesktop::read_workspace_fields(Application& app, const json& entry) {
  if (app.serial == 0) app.serial = next_serial_++;
  if (entry.contains("bundle_id")) app.bundle_id = entry.at("bundle_id").get<std::string>();
  app.class_name = entry.value("class", std::string(kRunningApplicationClass));
  app.localized_name = app.name;
  if (auto n = entry.find("localized_name"); n != entry.end()) {
    app.localized_name = n->is_null() ? std::nullopt : std::optional(n->get<std::string>());
  }
  app.policy = entry.value("regular", true) ? kActivationPolicyRegular : kActivationPolicyAccessory;
  if (auto p = entry.find("activation_policy"); p != entry.end()) {
    if (p->is_number_integer()) {
      app.policy = p->get<ActivationPolicy>();
    } else {
      const auto text = p->get<std::string>();
      if (text != "regular" && text != "accessory" && text != "prohibited")
        throw std::invalid_argument("unknown activation policy " + text);
      app.policy = text == "regular"     ? kActivationPolicyRegular
                   : text == "accessory" ? kActivationPolicyAccessory
                                         : kActivationPolicyProhibited;
    }
  }
  app.executable = entry.value("executable", "");
  app.executable_url = app.executable.empty()
                           ? "/Applications/" + app.name + ".app/Contents/MacOS/" + app.name
                           : app.executable;
  if (auto u = entry.find("executable_url"); u != entry.end()) {
    app.executable_url = u->is_null() ? std::nullopt : std::optional(u->get<std::string>());
  }
  app.bundle_path = entry.value("path", "/Applications/" + app.name + ".app");
  if (auto l = entry.find("launch_date"); l != entry.end()) {
    app.launch_date_from_process = false;
    app.launch_date = l->is_null() ? std::nullopt : std::optional(l->get<double>());
  }
  app.finished_launching = entry.value("finished_launching", true);
  app.refuses_terminate = entry.value("refuses_terminate", false);
  if (entry.contains("pid") || app.class_name != kRunningApplicationClass) {
    app.has_process = false;
    app.pid = entry.value("pid", 0);
  }
}

std::expected<std::vector<SimulatedDesktop::Application>, std::string>
SimulatedDesktop::workspace_entries(const json& a) {
  const int count = a.value("count", 1);
  if (count < 1 || count > kMaxRepeatedEntries) return std::unexpected("bad application count");
  // Repeated entries stand for the workspace's list only: they start no processes.
  if (count > 1 && !a.contains("pid"))
    return std::unexpected("a repeated application needs a pid of its own");
  Application base;
  base.name = a.value("name", "");
  read_workspace_fields(base, a);
  std::vector<Application> out;
  for (int i = 0; i < count; ++i) {
    Application app = base;
    if (i > 0) app.serial = next_serial_++;
    if (!app.has_process && a.contains("pid")) app.pid = base.pid + i;
    out.push_back(std::move(app));
  }
  return out;
}

std::string SimulatedDesktop::read_workspace_scene(const json& doc,
                                                   const std::filesystem::path& folder) {
  const auto in_folder = [&](std::string path) {
    if (path.empty() || folder.empty() || std::filesystem::path(path).is_absolute()) return path;
    return (folder / path).string();
  };
  for (const auto& l : doc.value("launchable", json::array())) {
    Launchable launchable;
    launchable.name = l.at("name").get<std::string>();
    if (l.contains("bundle_id")) launchable.bundle_id = l.at("bundle_id").get<std::string>();
    launchable.path = in_folder(l.value("path", "/Applications/" + launchable.name + ".app"));
    launchable.executable = in_folder(l.value("executable", ""));
    // A bundle laid out in the scene's folder runs its own main executable.
    if (const auto main =
            std::filesystem::path(launchable.path) / "Contents" / "MacOS" / launchable.name;
        launchable.executable.empty() && ::access(main.c_str(), X_OK) == 0) {
      launchable.executable = main.string();
    }
    launchable.completion = l.value("completion", "once");
    if (launchable.completion != "once" && launchable.completion != "late" &&
        launchable.completion != "never" && launchable.completion != "twice") {
      return "unknown launch completion " + launchable.completion;
    }
    launchable.delay_ms = l.value("delay_ms", 0);
    for (const auto& w : l.value("windows", json::array())) {
      LaunchWindow window;
      window.number = w.at("number").get<std::uint32_t>();
      window.title = w.value("title", "");
      if (const auto b = w.find("bounds"); b != w.end()) {
        window.bounds = {b->at(0).get<double>(), b->at(1).get<double>(), b->at(2).get<double>(),
                         b->at(3).get<double>()};
      }
      launchable.windows.push_back(std::move(window));
    }
    launchable.windows_after_ms = l.value("windows_after_ms", std::int64_t{0});
    launchable.finished_after_ms = l.value("finished_after_ms", std::int64_t{0});
    if (l.contains("exits_after_ms")) launchable.exits_after_ms = l.at("exits_after_ms");
    launchable.ignores_sigterm = l.value("ignores_sigterm", false);
    if (l.contains("error")) launchable.error = l.at("error").get<std::string>();
    launchable.launch_date_offset_s = l.value("launch_date_offset_s", 0.0);
    launchable_.push_back(std::move(launchable));
  }
  for (const auto& r : doc.value("raises", json::array())) {
    raises_->list.push_back({r.at("call").get<std::string>(), r.value("application", ""),
                             r.value("reason", ""), r.value("times", 1)});
  }
  if (doc.contains("screens")) {
    std::vector<NsScreen> screens;
    for (const auto& s : doc.at("screens")) {
      auto rect = [](const json& r) {
        return NsRect{r.at(0).get<double>(), r.at(1).get<double>(), r.at(2).get<double>(),
                      r.at(3).get<double>()};
      };
      NsScreen screen;
      if (s.contains("number")) screen.screen_number = s.at("number").get<std::uint32_t>();
      screen.frame = rect(s.at("frame"));
      screen.visible_frame = rect(s.value("visible_frame", s.at("frame")));
      screens.push_back(screen);
    }
    screens_ = std::move(screens);
  }
  reduce_motion_ = doc.value("reduce_motion", false);
  thread_mode_ = doc.value("threads", "");
  if (!thread_mode_.empty() && thread_mode_ != "none" && thread_mode_ != "never_finish" &&
      thread_mode_ != "single_threaded") {
    return "unknown threads mode " + thread_mode_;
  }
  application_list_ = doc.value("faults", json::object()).value("application_list", true);
  return {};
}

void SimulatedDesktop::raise_if_scripted(std::string_view call, std::string_view application) {
  raises_->raise_if_scripted(call, application);
}

void simulation::Raises::raise_if_scripted(std::string_view call, std::string_view application) {
  std::optional<std::string> reason;
  {
    std::lock_guard lock(mu);
    for (auto& r : list) {
      if (r.times == 0 || r.call != call) continue;
      if (!r.application.empty() && r.application != application) continue;
      if (r.times > 0) --r.times;
      reason = r.reason;
      break;
    }
  }
  if (reason) {
    throw NsException{"NSGenericException",
                      reason->empty() ? std::nullopt : std::optional<std::string>(*reason)};
  }
}

const SimulatedDesktop::Application* SimulatedDesktop::app_by_serial(std::uint64_t serial) const {
  for (const auto& a : applications_) {
    if (a.serial == serial) return &a;
  }
  return nullptr;
}

std::shared_ptr<NsObject> SimulatedDesktop::object_of(const Application& app) {
  if (app.class_name != kRunningApplicationClass)
    return std::make_shared<PlainObject>(app.class_name);
  return std::make_shared<RunningApplicationObject>(weak_from_this(), app);
}

std::optional<pid_t> SimulatedDesktop::frontmost_locked() {
  if (frontmost_switch_reads_ >= 0) {
    if (frontmost_switch_reads_ == 0) {
      frontmost_ = frontmost_switch_to_;
      frontmost_switch_reads_ = -1;
    } else {
      --frontmost_switch_reads_;
    }
  }
  return frontmost_;
}

std::optional<std::vector<std::shared_ptr<NsObject>>> SimulatedDesktop::running_applications() {
  raise_if_scripted("running_applications");
  take_in_tool_changes();
  std::lock_guard lock(mu_);
  if (!application_list_) return std::nullopt;
  std::vector<std::shared_ptr<NsObject>> out;
  out.reserve(applications_.size());
  for (const auto& a : applications_) out.push_back(object_of(a));
  return out;
}

std::shared_ptr<NsRunningApplication> SimulatedDesktop::current_application() {
  Application self;
  self.pid = ::getpid();
  self.name = own_name();
  self.localized_name = self.name;
  self.launch_date = process_start(self.pid);
  std::error_code ec;
  if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec)
    self.executable_url = exe.string();
  return std::make_shared<RunningApplicationObject>(weak_from_this(), self);
}

std::shared_ptr<NsObject> SimulatedDesktop::frontmost_application() {
  raise_if_scripted("frontmost_application");
  take_in_tool_changes();
  pid_t front = 0;
  {
    std::lock_guard lock(mu_);
    const auto f = frontmost_locked();
    if (!f) return nullptr;
    for (const auto& a : applications_) {
      if (a.pid == *f) return object_of(a);
    }
    front = *f;
  }
  return front == ::getpid() ? current_application() : nullptr;
}

std::shared_ptr<NsRunningApplication> SimulatedDesktop::running_application_with_pid(pid_t pid) {
  raise_if_scripted("running_application_with_pid");
  take_in_tool_changes();
  {
    std::lock_guard lock(mu_);
    for (const auto& a : applications_) {
      if (a.pid == pid && a.class_name == kRunningApplicationClass)
        return std::make_shared<RunningApplicationObject>(weak_from_this(), a);
    }
  }
  return pid == ::getpid() ? current_application() : nullptr;
}

std::optional<std::string> SimulatedDesktop::url_for_application_with_bundle_identifier(
    std::string_view bundle_identifier) {
  raise_if_scripted("url_for_application_with_bundle_identifier");
  std::lock_guard lock(mu_);
  for (const auto& a : applications_) {
    if (a.bundle_id && same_ascii_folded(*a.bundle_id, bundle_identifier)) return a.bundle_path;
  }
  for (const auto& l : launchable_) {
    if (l.bundle_id && same_ascii_folded(*l.bundle_id, bundle_identifier)) return l.path;
  }
  return std::nullopt;
}

std::optional<std::string> SimulatedDesktop::full_path_for_application(std::string_view name) {
  raise_if_scripted("full_path_for_application");
  std::lock_guard lock(mu_);
  auto names = [&](const std::string& app_name, const std::string& path) {
    return name == path || name == app_name || name == app_name + ".app";
  };
  for (const auto& a : applications_) {
    if (a.class_name == kRunningApplicationClass && names(a.name, a.bundle_path))
      return a.bundle_path;
  }
  for (const auto& l : launchable_) {
    if (names(l.name, l.path)) return l.path;
  }
  return std::nullopt;
}

void SimulatedDesktop::open_application(const std::string& url,
                                        const NsOpenConfiguration& configuration,
                                        NsOpenCompletion completion) {
  raise_if_scripted("open_application");
  {
    std::lock_guard lock(mu_);
    ++opens_;
    open_locked(url, configuration, std::move(completion));
  }
  publish();
}

void SimulatedDesktop::open_locked(const std::string& url, const NsOpenConfiguration& configuration,
                                   NsOpenCompletion completion) {
  std::shared_ptr<NsRunningApplication> opened;
  std::optional<NsError> error =
      NsError{"The application at " + url + " could not be opened because it cannot be found."};
  int reports = 1;
  std::int64_t delay_ms = 0;
  auto running = std::find_if(applications_.begin(), applications_.end(),
                              [&](const auto& a) { return a.has_process && a.bundle_path == url; });
  auto spec = std::find_if(launchable_.begin(), launchable_.end(),
                           [&](const Launchable& l) { return l.path == url; });
  const bool substitute = configuration.allows_running_application_substitution &&
                          !configuration.creates_new_application_instance;
  if (running != applications_.end() && (substitute || spec == launchable_.end())) {
    // A running application stands in for a new launch and is only brought forward.
    if (configuration.activates) frontmost_ = running->pid;
    opened = std::make_shared<RunningApplicationObject>(weak_from_this(), *running);
    error.reset();
  } else if (spec != launchable_.end() && spec->error) {
    error = NsError{spec->error};
  } else if (spec != launchable_.end()) {
    Application app;
    app.name = spec->name;
    json fields = {{"path", spec->path}};
    if (!spec->executable.empty()) fields["executable"] = spec->executable;
    read_workspace_fields(app, fields);
    app.bundle_id = spec->bundle_id;
    app.ignores_sigterm = spec->ignores_sigterm;
    // After the end nothing would kill or collect it.
    app.pid = processes_ended_ ? -1 : spawn_child(group_, spec->executable, spec->ignores_sigterm);
    if (app.pid <= 0) {
      error = NsError{"The application " + app.name + " could not be launched."};
    } else {
      children_.push_back(app.pid);
      app.element = add_application_element(app.pid, app.name, app.name);
      if (auto start = process_start(app.pid))
        app.launch_date = *start + spec->launch_date_offset_s;
      schedule_launch_locked(app, *spec);
      if (configuration.activates) frontmost_ = app.pid;
      opened = std::make_shared<RunningApplicationObject>(weak_from_this(), app);
      error.reset();
      applications_.push_back(std::move(app));
      // What is due at once is there when the open returns; an exit waits for the next read.
      (void)apply_due_launches_locked(clock::now().count(), false);
      reports = spec->completion == "never" ? 0 : spec->completion == "twice" ? 2 : 1;
      if (spec->completion == "late") delay_ms = spec->delay_ms;
    }
  }
  clock::Clock& clock = clock::current();
  launches_.emplace_back([&clock, done = std::move(completion), opened = std::move(opened),
                          error = std::move(error), reports, delay_ms]() mutable {
    if (delay_ms > 0) clock.sleep_for(std::chrono::milliseconds(delay_ms));
    for (int i = 0; i < reports; ++i) done(opened, error);
    // The workspace lets go of the completion, and of what it holds, here.
    done = nullptr;
  });
}

void SimulatedDesktop::deactivate_current_application() {
  {
    std::lock_guard lock(mu_);
    ++deactivations_;
    if (frontmost_ == ::getpid()) frontmost_.reset();
  }
  publish();
}

std::vector<NsScreen> SimulatedDesktop::screens() {
  raise_if_scripted("screens");
  std::lock_guard lock(mu_);
  return screens_locked();
}

std::vector<NsScreen> SimulatedDesktop::screens_locked() const {
  if (screens_) return *screens_;
  // One screen per display, in the framework's coordinates: y grows upward from the bottom of
  // the main display, and the main display's visible frame leaves out the menu bar.
  const Display* main = nullptr;
  for (const auto& d : displays_) {
    if (d.main) main = &d;
  }
  if (!main && !displays_.empty()) main = &displays_.front();
  const double main_height = main ? main->bounds.height : 0;
  std::vector<NsScreen> out;
  for (const auto& d : displays_) {
    NsScreen screen;
    screen.screen_number = d.id;
    screen.frame = {d.bounds.x, main_height - (d.bounds.y + d.bounds.height), d.bounds.width,
                    d.bounds.height};
    screen.visible_frame = screen.frame;
    if (&d == main) screen.visible_frame.height -= kMenuBarPoints;
    out.push_back(screen);
  }
  return out;
}

bool SimulatedDesktop::is_multithreaded() {
  raise_if_scripted("is_multithreaded");
  std::lock_guard lock(mu_);
  return multithreaded_;
}

std::shared_ptr<NsThread> SimulatedDesktop::new_thread(std::function<void()> body) {
  raise_if_scripted("new_thread");
  std::lock_guard lock(mu_);
  ++threads_made_;
  if (thread_mode_ == "none") return nullptr;
  return std::make_shared<ThreadObject>(weak_from_this(), std::move(body), thread_mode_);
}

bool SimulatedDesktop::is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

void SimulatedDesktop::run_loop_once(double) {}

bool SimulatedDesktop::end_application(std::uint64_t serial, int signal, bool honour_refusal) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(applications_.begin(), applications_.end(),
                         [&](const Application& a) { return a.serial == serial; });
  if (it == applications_.end()) return false;
  if (honour_refusal && it->refuses_terminate) return false;
  const pid_t pid = it->pid;
  if (signal == SIGTERM && it->ignores_sigterm) {
    // The request reaches the process, which goes on running.
    if (it->has_process) ::kill(pid, SIGTERM);
    return true;
  }
  if (it->has_process) {
    ::kill(pid, signal);
    (void)pelto::files::wait_child(pid);
    std::erase(children_, pid);
    for (auto& [id, e] : elements_) {
      if (e->pid == pid) e->alive = false;
    }
  }
  if (frontmost_ == pid) frontmost_.reset();
  applications_.erase(it);
  lock.unlock();
  publish();
  return true;
}

bool SimulatedDesktop::terminate(pid_t pid) {
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& a : applications_) {
      if (a.pid == pid && a.has_process) serial = a.serial;
    }
  }
  return serial != 0 && end_application(serial, SIGKILL, false);
}

std::optional<pid_t> SimulatedDesktop::frontmost_pid() {
  take_in_tool_changes();
  std::lock_guard lock(mu_);
  return frontmost_locked();
}

void SimulatedDesktop::set_frontmost(std::optional<pid_t> pid) {
  {
    std::lock_guard lock(mu_);
    frontmost_ = pid;
  }
  publish();
}

std::vector<SimulatedDesktop::Activation> SimulatedDesktop::activations() const {
  std::lock_guard lock(mu_);
  return activations_;
}

int SimulatedDesktop::deactivations() const {
  std::lock_guard lock(mu_);
  return deactivations_;
}

void SimulatedDesktop::schedule_launch_locked(Application& app, const Launchable& spec) {
  const std::int64_t now = clock::now().count();
  const auto at = [&](std::int64_t ms) { return now + ms * 1'000'000; };
  LaunchEvent windows{at(spec.windows_after_ms), app.serial, LaunchEvent::Kind::Windows, {}};
  for (const auto& w : spec.windows) {
    auto e = std::make_unique<Element>();
    e->id = next_id_++;
    e->pid = app.pid;
    e->parent = app.element;
    e->key = app.name + ":" + std::to_string(w.number);
    e->attributes["AXRole"] = {to_utf16("AXWindow")};
    e->attributes["AXTitle"] = {to_utf16(w.title)};
    e->attributes["AXEnabled"] = {true};
    e->attributes["AXPosition"] = {AxPoint{w.bounds.x, w.bounds.y}};
    e->attributes["AXSize"] = {AxSize{w.bounds.width, w.bounds.height}};
    e->actions.push_back("AXRaise");
    e->settable.insert("AXMain");
    e->window_number = w.number;
    e->token = default_token(app.pid, e->id);
    windows.windows.push_back(e->id);
    elements_[e->id] = std::move(e);
  }
  if (!windows.windows.empty()) launch_events_.push_back(std::move(windows));
  if (spec.finished_after_ms != 0) {
    app.finished_launching = false;
    if (spec.finished_after_ms > 0)
      launch_events_.push_back(
          {at(spec.finished_after_ms), app.serial, LaunchEvent::Kind::Finished, {}});
  }
  if (spec.exits_after_ms)
    launch_events_.push_back({at(*spec.exits_after_ms), app.serial, LaunchEvent::Kind::Exit, {}});
}

std::vector<std::uint64_t> SimulatedDesktop::apply_due_launches_locked(std::int64_t now,
                                                                       bool with_exits) {
  std::vector<std::uint64_t> exits;
  std::erase_if(launch_events_, [&](LaunchEvent& event) {
    if (event.due_ns > now || (!with_exits && event.kind == LaunchEvent::Kind::Exit)) return false;
    auto app = std::find_if(applications_.begin(), applications_.end(),
                            [&](const Application& a) { return a.serial == event.serial; });
    if (app == applications_.end()) return true;
    switch (event.kind) {
      case LaunchEvent::Kind::Windows:
        for (std::uint64_t id : event.windows) {
          app->windows.push_back(id);
          app->layers.push_back(0);
        }
        break;
      case LaunchEvent::Kind::Finished:
        app->finished_launching = true;
        break;
      case LaunchEvent::Kind::Exit:
        exits.push_back(event.serial);
        break;
    }
    return true;
  });
  return exits;
}

void SimulatedDesktop::advance_launches() {
  std::vector<std::uint64_t> exits;
  {
    std::lock_guard lock(mu_);
    if (launch_events_.empty()) return;
    exits = apply_due_launches_locked(clock::now().count(), true);
  }
  for (std::uint64_t serial : exits) (void)end_application(serial, SIGKILL, false);
}

int SimulatedDesktop::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

int SimulatedDesktop::threads_made() const {
  std::lock_guard lock(mu_);
  return threads_made_;
}

}  // namespace pelto::desktop
