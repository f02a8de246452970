#pragma once
// The key-value stores and the window-state file: small JSON files in the data directory.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/framework/app.hpp"

namespace pelto::framework {

// One JSON object file of keys to values, loaded on open and written atomically on save.
class KvStore {
 public:
  // A missing or malformed file opens as an empty store.
  static KvStore open(std::filesystem::path path);
  std::optional<Json> get(const std::string& key) const;
  void set(const std::string& key, Json value);
  bool erase(const std::string& key);
  std::vector<std::string> keys() const;
  Result<> save() const;

 private:
  explicit KvStore(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  Json values_ = Json::object();
};

// Saves and restores window geometry and flags by label, skipping the excluded labels.
class WindowStateStore {
 public:
  WindowStateStore(std::filesystem::path path, std::set<std::string> excluded);
  // Records every window that is not excluded and writes the file.
  Result<> save(const std::vector<std::shared_ptr<Window>>& windows);
  // Applies the saved size, position and visibility to a window that is not excluded.
  bool restore(Window& window) const;
  // Installs save-before-release and restore-on-create on the application.
  static void install(App& app, std::shared_ptr<WindowStateStore> store);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::set<std::string> excluded_;
};

}  // namespace pelto::framework
