#include "platform/desktop/simulated/simulated_desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/clock/clock.hpp"
#include "common/files/child_wait.hpp"
#include "platform/desktop/simulated/keyboard_layouts.hpp"
#include "platform/desktop/simulated/simulated_desktop_model.hpp"

namespace pelto::desktop {

using nlohmann::json;

pid_t spawn_child(pid_t group, const std::string& program, bool ignore_sigterm) {
  const pid_t parent = ::getpid();
  const char* path = program.empty() ? "/bin/sleep" : program.c_str();
  const char* arg0 = program.empty() ? "sleep" : program.c_str();
  // The pipe's write end closes at the exec, so the child is answered only once the process
  // table shows the program it runs, as a launched application's is.
  int exec_pipe[2] = {-1, -1};
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::setpgid(0, group);
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    // An ignored signal stays ignored across exec.
    if (ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
    ::execl(path, arg0, "infinity", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  if (pid > 0) {
    ::setpgid(pid, group == 0 ? pid : group);
    char byte;
    while (::read(exec_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  ::close(exec_pipe[0]);
  return pid;
}

SimulatedDesktop::SimulatedDesktop()
    : counter_(std::make_shared<std::atomic<std::int64_t>>(0)),
      raises_(std::make_shared<Raises>()),
      display_counter_(std::make_shared<std::atomic<std::int64_t>>(0)),
      permissions_(simulated_permissions()),
      keyboard_layout_(keyboard_layout_named("us")),
      pasteboard_(simulated_pasteboard()) {}

SimulatedDesktop::~SimulatedDesktop() {
  for (auto& t : launches_) t.join();
  end_processes();
}

void SimulatedDesktop::end_processes() {
  std::lock_guard lock(mu_);
  // Once only: the group's id is free for another group once its last member is collected.
  if (std::exchange(processes_ended_, true)) return;
  if (group_ > 0) ::kill(-group_, SIGKILL);
  for (pid_t pid : std::exchange(children_, {})) (void)pelto::files::wait_child(pid);
}

SimulatedDesktop::Element* SimulatedDesktop::find(std::uint64_t id) {
  auto it = elements_.find(id);
  return it == elements_.end() ? nullptr : it->second.get();
}

const SimulatedDesktop::Element* SimulatedDesktop::find(std::uint64_t id) const {
  auto it = elements_.find(id);
  return it == elements_.end() ? nullptr : it->second.get();
}

SimulatedDesktop::Element* SimulatedDesktop::find_key(std::string_view key) {
  for (auto& [id, e] : elements_) {
    if (e->key == key) return e.get();
  }
  return nullptr;
}

AxRef SimulatedDesktop::make_ref(std::uint64_t id) const { return AxRef(counter_, id); }

pid_t SimulatedDesktop::pid_of(std::string_view application) {
  take_in_tool_changes();
  std::lock_guard lock(mu_);
  for (const auto& a : applications_) {
    if (a.name == application) return a.pid;
  }
  return 0;
}

AxRef SimulatedDesktop::element(std::string_view key) {
  std::lock_guard lock(mu_);
  const Element* e = find_key(key);
  return e ? make_ref(e->id) : AxRef();
}

std::optional<AxValue> SimulatedDesktop::attribute(std::string_view key,
                                                   std::string_view attribute) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : elements_) {
    if (e->key != key) continue;
    auto it = e->attributes.find(attribute);
    if (it == e->attributes.end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

void SimulatedDesktop::set_attribute(std::string_view key, std::string_view attribute,
                                     AxValue value) {
  {
    std::lock_guard lock(mu_);
    if (Element* e = find_key(key)) e->attributes[std::string(attribute)] = std::move(value);
  }
  publish();
}

void SimulatedDesktop::kill_element(std::string_view key) {
  {
    std::lock_guard lock(mu_);
    kill_locked(key);
  }
  publish();
}

void SimulatedDesktop::kill_locked(std::string_view key) {
  Element* e = find_key(key);
  if (!e) return;
  if (Element* parent = find(e->parent)) std::erase(parent->children, e->id);
  for (auto& a : applications_) {
    if (auto w = std::find(a.windows.begin(), a.windows.end(), e->id); w != a.windows.end()) {
      a.layers.erase(a.layers.begin() + (w - a.windows.begin()));
      a.windows.erase(w);
    }
    std::erase(a.menus, e->id);
    if (a.menu_bar == e->id) a.menu_bar = 0;
    if (a.extras_menu_bar == e->id) a.extras_menu_bar = 0;
  }
  std::vector<std::uint64_t> stack{e->id};
  while (!stack.empty()) {
    Element* x = find(stack.back());
    stack.pop_back();
    if (!x) continue;
    x->alive = false;
    stack.insert(stack.end(), x->children.begin(), x->children.end());
  }
}

void SimulatedDesktop::change_frontmost_after(int reads, std::string_view application) {
  const pid_t pid = pid_of(application);
  std::lock_guard lock(mu_);
  frontmost_switch_reads_ = reads;
  frontmost_switch_to_ = pid;
}

std::vector<AxCallRecord> SimulatedDesktop::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<InputEvent> SimulatedDesktop::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> SimulatedDesktop::performed_actions() const {
  std::lock_guard lock(mu_);
  return performed_;
}

void SimulatedDesktop::use_pasteboard(std::shared_ptr<Pasteboard> pasteboard) {
  std::lock_guard lock(mu_);
  pasteboard_ = std::move(pasteboard);
}

std::vector<WindowInfo> SimulatedDesktop::window_list() {
  take_in_tool_changes();
  std::lock_guard lock(mu_);
  apply_due_locked(clock::now().count());
  std::vector<WindowInfo> front, rest;
  for (const auto& a : applications_) {
    if (!a.panel_open) continue;
    for (std::size_t i = 0; i < a.windows.size(); ++i) {
      const Element* w = find(a.windows[i]);
      if (!w || !w->alive || !w->window_number) continue;
      WindowInfo info;
      info.number = *w->window_number;
      info.pid = a.pid;
      info.owner = a.name;
      info.layer = a.layers[i];
      if (auto t = w->attributes.find("AXTitle"); t != w->attributes.end()) {
        if (const auto* s = std::get_if<std::u16string>(&t->second.v)) info.title = from_utf16(*s);
      }
      if (auto f = frame_of(w->attributes)) info.bounds = {f->x, f->y, f->width, f->height};
      info.on_screen = !flag_of(w->attributes, "AXMinimized");
      (frontmost_ == a.pid ? front : rest).push_back(std::move(info));
    }
  }
  front.insert(front.end(), rest.begin(), rest.end());
  return front;
}

std::vector<Display> SimulatedDesktop::displays() {
  std::lock_guard lock(mu_);
  return displays_;
}

std::uint64_t SimulatedDesktop::add_application_element(pid_t pid, const std::string& name,
                                                        std::string key) {
  auto root = std::make_unique<Element>();
  root->id = next_id_++;
  root->pid = pid;
  root->application = true;
  root->key = std::move(key);
  root->attributes["AXRole"] = {to_utf16("AXApplication")};
  root->attributes["AXTitle"] = {to_utf16(name)};
  // Writing true brings the application to the front.
  root->settable.insert("AXFrontmost");
  root->token = default_token(pid, root->id);
  const std::uint64_t id = root->id;
  elements_[id] = std::move(root);
  return id;
}

}  // namespace pelto::desktop
