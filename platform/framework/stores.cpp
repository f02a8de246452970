#include "platform/framework/stores.hpp"

#include "common/files/files.hpp"
#include "common/json/json.hpp"

namespace pelto::framework {
namespace {

constexpr std::size_t kMaxStoreBytes = 8 << 20;

Json read_object(const std::filesystem::path& path) {
  auto bytes = pelto::files::read_bounded(path, kMaxStoreBytes);
  if (!bytes) return Json::object();
  auto value = pelto::json::parse(*bytes);
  if (!value || !value->is_object()) return Json::object();
  return pelto::json::to_ordered(*value);
}

Result<> write_object(const std::filesystem::path& path, const Json& value) {
  // A folder that cannot be made is reported by the write that follows.
  (void)pelto::files::ensure_dir(path.parent_path());
  auto w = pelto::files::write_atomic(path, pelto::json::dump(value), 0600);
  if (!w) return std::unexpected(w.error().message);
  return {};
}

}  // namespace

KvStore KvStore::open(std::filesystem::path path) {
  KvStore store(std::move(path));
  store.values_ = read_object(store.path_);
  return store;
}

std::optional<Json> KvStore::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void KvStore::set(const std::string& key, Json value) { values_[key] = std::move(value); }

bool KvStore::erase(const std::string& key) { return values_.erase(key) > 0; }

std::vector<std::string> KvStore::keys() const {
  std::vector<std::string> out;
  for (auto it = values_.begin(); it != values_.end(); ++it) out.push_back(it.key());
  return out;
}

Result<> KvStore::save() const { return write_object(path_, values_); }

WindowStateStore::WindowStateStore(std::filesystem::path path, std::set<std::string> excluded)
    : path_(std::move(path)), excluded_(std::move(excluded)) {}

Result<> WindowStateStore::save(const std::vector<std::shared_ptr<Window>>& windows) {
  Json all = read_object(path_);
  for (const auto& w : windows) {
    if (!w || excluded_.contains(w->label())) continue;
    auto c = w->config();
    Json entry = {{"width", c.size.width}, {"height", c.size.height},    {"maximized", false},
                  {"visible", c.visible},  {"decorated", c.decorations}, {"fullscreen", false}};
    if (c.position) {
      entry["x"] = c.position->x;
      entry["y"] = c.position->y;
    }
    all[w->label()] = std::move(entry);
  }
  return write_object(path_, all);
}

bool WindowStateStore::restore(Window& window) const {
  if (excluded_.contains(window.label())) return false;
  Json all = read_object(path_);
  auto it = all.find(window.label());
  if (it == all.end() || !it->is_object()) return false;
  const Json& e = *it;
  auto number = [&](const char* key) -> std::optional<double> {
    auto f = e.find(key);
    if (f == e.end() || !f->is_number()) return std::nullopt;
    return f->get<double>();
  };
  auto w = number("width");
  auto h = number("height");
  if (w && h && *w > 0 && *h > 0) (void)window.set_size(Size{*w, *h});
  auto x = number("x");
  auto y = number("y");
  if (x && y) (void)window.set_position(Position{*x, *y});
  if (auto v = e.find("visible"); v != e.end() && v->is_boolean() && !v->get<bool>())
    (void)window.hide();
  return true;
}

void WindowStateStore::install(App& app, std::shared_ptr<WindowStateStore> store) {
  app.set_window_lifecycle_hooks(
      [store](Window& w) { store->restore(w); },
      [store](const std::vector<std::shared_ptr<Window>>& windows) { (void)store->save(windows); });
}

}  // namespace pelto::framework
