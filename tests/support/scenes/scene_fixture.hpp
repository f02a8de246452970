#pragma once
// The fixture of the automation library's tests that read live trees: a simulated desktop
// built from a scene file of tests/fixtures/desktop (with a patch merged in) or from a scene
// given in place, and the macOS adapter over it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/system/processes.hpp"
#include "tendril/core/locator/live_evidence.hpp"
#include "tendril/core/locator/observed_tree.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/macos/macos_adapter.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

inline std::string fixture(std::string_view name) {
  return std::string(PELTO_SOURCE_DIR) + "/tests/fixtures/desktop/" + std::string(name);
}

inline std::shared_ptr<dt::SimulatedDesktop> scene(std::string_view name) {
  auto d = dt::SimulatedDesktop::load(fixture(name));
  EXPECT_TRUE(d) << (d ? "" : d.error());
  return d ? *d : nullptr;
}

inline std::string read_fixture(std::string_view name) {
  FILE* f = std::fopen(fixture(name).c_str(), "rb");
  std::string text;
  char buf[4096];
  for (std::size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  if (f) std::fclose(f);
  return text;
}

// A scene file with a patch merged in (faults, scripts).
inline std::shared_ptr<dt::SimulatedDesktop> scene_with(std::string_view name,
                                                        const nlohmann::json& patch) {
  nlohmann::json doc = nlohmann::json::parse(read_fixture(name));
  doc.merge_patch(patch);
  auto d = dt::SimulatedDesktop::parse(doc.dump());
  EXPECT_TRUE(d) << (d ? "" : d.error());
  return d ? *d : nullptr;
}

// A scene written in the test itself.
inline std::shared_ptr<dt::SimulatedDesktop> scene_of(const nlohmann::json& doc) {
  auto d = dt::SimulatedDesktop::parse(doc.dump());
  EXPECT_TRUE(d) << (d ? "" : d.error());
  return d ? *d : nullptr;
}

// The scene stands for this computer while the fixture lives: the adapter reads it through its
// faces and the bridge as the process's shared workspace.
struct Fixture {
  explicit Fixture(std::shared_ptr<dt::SimulatedDesktop> d,
                   std::shared_ptr<dt::ProcessTable> processes = dt::system_process_table())
      : desktop(std::move(d)), live(desktop), adapter(desktop, std::move(processes)) {}
  std::shared_ptr<dt::SimulatedDesktop> desktop;
  dt::ScopedLiveDesktop live;
  MacosAdapter adapter;

  WindowRecord window(std::size_t i = 0) {
    auto windows = adapter.list_windows({}, deadline_after_ms(5000).value());
    EXPECT_TRUE(windows && windows->size() > i);
    return windows ? windows->at(i) : WindowRecord{};
  }
  AdapterResult<ObservedTree> observe(const TreeLimits& limits) {
    auto raw = adapter.observe_target(ObservationRequest{1, SurfaceKind::Window, window()}, limits);
    if (!raw) return std::unexpected(raw.error());
    return build_observed_tree(std::move(raw->roots), raw->source, raw->stats, raw->complete);
  }
};

inline TreeLimits limits_for(std::uint64_t ms) {
  TreeLimits limits;
  limits.deadline = deadline_after_ms(ms).value();
  return limits;
}

inline const ObservedNode* find_named(const ObservedTree& tree, std::string_view name) {
  for (const auto& n : tree.nodes) {
    if (n.properties.name.get() && *n.properties.name.get() == name) return &n;
  }
  return nullptr;
}

// The element as a snapshot of the fixture's window saved it, proven unique when saved.
inline RefEntry saved_unique_entry(Fixture& f, std::string_view name) {
  auto tree = f.observe(limits_for(5000));
  EXPECT_TRUE(tree);
  if (!tree) return {};
  const ObservedNode* node = find_named(*tree, name);
  EXPECT_NE(node, nullptr) << name;
  if (!node) return {};
  RefEntry entry = materialize_live_element(*node, tree->source, std::nullopt);
  entry.unique_at_capture = true;
  return entry;
}

// The actions the scene's elements performed, without the attribute writes.
inline std::vector<std::string> presses_of(const dt::SimulatedDesktop& d) {
  std::vector<std::string> out;
  for (auto& a : d.performed_actions()) {
    if (a.find(":set ") == std::string::npos) out.push_back(a);
  }
  return out;
}

inline std::string token_hex(dt::SimulatedDesktop& d, std::string_view key) {
  const auto token = d.remote_token_create(d.element(key));
  std::string hex;
  if (token) {
    for (auto b : *token) hex += fmt::format("{:02x}", b);
  }
  return hex;
}

inline std::pair<std::int64_t, std::uint32_t> parse_token_parts(std::string_view token) {
  token.remove_prefix(kProcessTokenPrefix.size());
  const auto colon = token.find(':');
  return {std::stoll(std::string(token.substr(0, colon))),
          static_cast<std::uint32_t>(std::stoul(std::string(token.substr(colon + 1))))};
}

// The saved entry of the OK button as a snapshot of notes_form.json records it.
inline RefEntry saved_ok(Fixture& f, const ObservedTree& tree) {
  const WindowRecord w = f.window();
  const ObservedNode* ok = find_named(tree, "OK");
  RefEntry entry;
  entry.pid = static_cast<std::uint32_t>(w.pid);
  entry.process_instance = w.process_instance;
  entry.retained_object = ok->properties.retained_object;
  entry.role = "button";
  entry.name = "OK";
  entry.native_id = ElementIdentifier{IdentifierKind::AxIdentifier, "ok-button"};
  entry.source_app = w.app_name;
  entry.source_window_id = w.id;
  entry.source_window_title = w.title;
  entry.path_is_absolute = true;
  for (auto i : ok->native_path) entry.path.push_back(i);
  return entry;
}

// The open menu of the first window's application, read as its own surface.
inline AdapterResult<ObservedTree> observe_menu(Fixture& f) {
  TreeLimits limits = limits_for(5000);
  limits.surface = SurfaceKind::Menu;
  auto raw = f.adapter.observe_target(ObservationRequest{0, SurfaceKind::Menu, f.window()}, limits);
  if (!raw) return std::unexpected(raw.error());
  return build_observed_tree(std::move(raw->roots), raw->source, raw->stats, raw->complete);
}

// Scripts under which each named menu dies as its title is read: alone by a surface search,
// or among its attributes by a node read.
inline nlohmann::json closing(std::initializer_list<const char*> keys) {
  nlohmann::json scripts = nlohmann::json::array();
  for (const char* key : keys) {
    scripts.push_back(
        {{"element", key}, {"call", "copy"}, {"name", "AXTitle"}, {"steps", {{{"die", true}}}}});
    scripts.push_back({{"element", key}, {"call", "multiple"}, {"steps", {{{"die", true}}}}});
  }
  return nlohmann::json{{"scripts", scripts}};
}

}  // namespace tendril::macos
