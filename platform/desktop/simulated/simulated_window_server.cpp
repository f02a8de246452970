// The simulated desktop's window server: window dictionaries made from the windows of the
// scene's applications, and the scripted answers that change or break them one call at a time.

#include <algorithm>
#include <stdexcept>

#include "common/clock/clock.hpp"
#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/simulated/simulated_desktop_model.hpp"

namespace pelto::desktop {

using nlohmann::json;

namespace {

CfValue cf_from_json(const json& v) {
  if (v.is_null()) return {};
  if (v.is_boolean()) return {v.get<bool>()};
  if (v.is_number_integer()) return {v.get<std::int64_t>()};
  if (v.is_number()) return {v.get<double>()};
  if (v.is_string()) return {v.get<std::string>()};
  CfDictionary dict;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      dict.entries.push_back({it.key(), cf_from_json(it.value())});
  }
  return {std::move(dict)};
}

void set_key(CfDictionary& dict, std::string_view key, std::optional<CfValue> value) {
  auto it = std::find_if(dict.entries.begin(), dict.entries.end(),
                         [&](const CfEntry& e) { return e.key == key; });
  if (!value) {
    if (it != dict.entries.end()) dict.entries.erase(it);
  } else if (it != dict.entries.end()) {
    it->value = std::move(*value);
  } else {
    dict.entries.push_back({std::string(key), std::move(*value)});
  }
}

}  // namespace

const CfValue* CfDictionary::find(std::string_view key) const {
  for (const auto& e : entries) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

std::string SimulatedDesktop::add_window_server_script(const json& scripts) {
  for (auto it = scripts.begin(); it != scripts.end(); ++it) {
    if (it.key() != "copy" && it.key() != "describe")
      return "unknown window-server call " + it.key();
    auto& queue = it.key() == "copy" ? copy_steps_ : describe_steps_;
    for (const auto& s : it.value()) {
      WindowServerStep step;
      step.null = s.value("null", false);
      if (auto w = s.find("windows"); w != s.end()) {
        for (auto e = w->begin(); e != w->end(); ++e)
          step.edits[static_cast<std::uint32_t>(std::stoul(e.key()))] = e.value();
      }
      for (const auto& n : s.value("duplicate", json::array()))
        step.duplicates.push_back(n.get<std::uint32_t>());
      for (const auto& a : s.value("append", json::array())) step.appended.push_back(a);
      step.launch = s.value("launch", "");
      if (s.contains("skip")) {
        // Calls answered as they are before the next step applies.
        for (int i = 0, n = s.value("skip", 1); i < n; ++i) queue.emplace_back();
        continue;
      }
      for (int i = 0, n = s.value("times", 1); i < n; ++i) queue.push_back(step);
    }
  }
  return {};
}

void SimulatedDesktop::script_window_server(const json& scripts) {
  std::lock_guard lock(mu_);
  if (auto error = add_window_server_script(scripts); !error.empty())
    throw std::runtime_error(error);
}

int SimulatedDesktop::window_server_calls(std::string_view call) const {
  std::lock_guard lock(mu_);
  return call == "copy" ? copy_calls_ : describe_calls_;
}

void SimulatedDesktop::set_launch_date(std::string_view application, std::optional<double> date) {
  {
    std::lock_guard lock(mu_);
    for (auto& a : applications_) {
      if (a.name != application) continue;
      a.launch_date = date;
      a.launch_date_from_process = false;
    }
  }
  publish();
}

std::vector<std::pair<std::uint32_t, CfValue>> SimulatedDesktop::window_records_locked() const {
  std::vector<std::pair<std::uint32_t, CfValue>> front, rest;
  for (const auto& a : applications_) {
    for (std::size_t i = 0; i < a.windows.size(); ++i) {
      const Element* w = find(a.windows[i]);
      if (!w || !w->alive || !w->window_number) continue;
      CfDictionary dict;
      dict.entries.push_back({std::string(kCGWindowLayer), {std::int64_t{a.layers[i]}}});
      dict.entries.push_back({std::string(kCGWindowNumber), {std::int64_t{*w->window_number}}});
      dict.entries.push_back({std::string(kCGWindowOwnerPID), {std::int64_t{a.pid}}});
      dict.entries.push_back({std::string(kCGWindowOwnerName), {a.name}});
      const AxRect f = frame_of(w->attributes).value_or(AxRect{});
      CfDictionary bounds{
          {{"X", {f.x}}, {"Y", {f.y}}, {"Width", {f.width}}, {"Height", {f.height}}}};
      dict.entries.push_back({std::string(kCGWindowBounds), {std::move(bounds)}});
      if (auto t = w->attributes.find("AXTitle"); t != w->attributes.end()) {
        if (const auto* s = std::get_if<std::u16string>(&t->second.v))
          dict.entries.push_back({std::string(kCGWindowName), {from_utf16(*s)}});
      }
      // The window server leaves the flag out for a window that is not on screen.
      if (!flag_of(w->attributes, "AXMinimized"))
        dict.entries.push_back({std::string(kCGWindowIsOnscreen), {true}});
      (frontmost_ == a.pid ? front : rest)
          .emplace_back(*w->window_number, CfValue{std::move(dict)});
    }
  }
  front.insert(front.end(), std::make_move_iterator(rest.begin()),
               std::make_move_iterator(rest.end()));
  return front;
}

std::optional<CfArray> SimulatedDesktop::answer_window_call(
    std::vector<WindowServerStep>& steps, std::vector<std::pair<std::uint32_t, CfValue>> records) {
  WindowServerStep step;
  if (!steps.empty()) {
    step = std::move(steps.front());
    steps.erase(steps.begin());
  }
  if (!step.launch.empty()) {
    auto named = std::find_if(launchable_.begin(), launchable_.end(),
                              [&](const Launchable& l) { return l.name == step.launch; });
    if (named != launchable_.end()) {
      NsOpenConfiguration configuration;
      configuration.activates = false;
      open_locked(named->path, configuration, [](auto&&...) {});
    }
  }
  if (step.null) return std::nullopt;
  CfArray out;
  for (auto& [number, record] : records) {
    if (auto edit = step.edits.find(number); edit != step.edits.end()) {
      auto& dict = std::get<CfDictionary>(record.v);
      for (auto it = edit->second.begin(); it != edit->second.end(); ++it) {
        set_key(dict, it.key(),
                it.value().is_null() ? std::nullopt : std::optional(cf_from_json(it.value())));
      }
    }
    const bool twice = std::count(step.duplicates.begin(), step.duplicates.end(), number) > 0;
    if (twice) out.push_back(record);
    out.push_back(std::move(record));
  }
  for (const auto& a : step.appended) out.push_back(cf_from_json(a));
  return out;
}

std::optional<CfArray> SimulatedDesktop::copy_window_info(std::uint32_t, CGWindowID) {
  take_in_tool_changes();
  std::optional<CfArray> answer;
  {
    std::lock_guard lock(mu_);
    apply_due_locked(clock::now().count());
    ++copy_calls_;
    answer = answer_window_call(copy_steps_, window_records_locked());
  }
  publish();
  return answer;
}

std::optional<CfArray> SimulatedDesktop::create_window_description(
    const std::vector<CGWindowID>& windows) {
  take_in_tool_changes();
  std::optional<CfArray> answer;
  {
    std::lock_guard lock(mu_);
    apply_due_locked(clock::now().count());
    ++describe_calls_;
    auto records = window_records_locked();
    std::erase_if(records, [&](const auto& r) {
      return std::find(windows.begin(), windows.end(), r.first) == windows.end();
    });
    answer = answer_window_call(describe_steps_, std::move(records));
  }
  publish();
  return answer;
}

}  // namespace pelto::desktop
