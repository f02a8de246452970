#include "app/documents/documents.hpp"

#include <filesystem>
#include <utility>

#include "common/encoding/ascii.hpp"
#include "common/log/log.hpp"

namespace pelto::app {

bool is_office_document(std::string_view path) {
  const auto extension = std::filesystem::path(path).extension().string();
  if (extension.size() < 2) return false;
  const auto ext = pelto::encoding::ascii_lower(std::string_view(extension).substr(1));
  return ext == "docx" || ext == "xlsx" || ext == "pptx" || ext == "pdf";
}

std::optional<std::string> file_url_to_path(std::string_view url) {
  constexpr std::string_view kPrefix = "file://";
  if (url.size() < kPrefix.size()) return std::nullopt;
  if (pelto::encoding::ascii_lower(url.substr(0, kPrefix.size())) != kPrefix) return std::nullopt;
  auto rest = url.substr(kPrefix.size());
  // Only local files: an empty host or "localhost".
  if (rest.starts_with("localhost/")) rest.remove_prefix(9);
  if (!rest.starts_with('/')) return std::nullopt;
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos)
    rest = rest.substr(0, cut);
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size()) {
      int hi = pelto::encoding::hex_digit_value(rest[i + 1]);
      int lo = pelto::encoding::hex_digit_value(rest[i + 2]);
      if (hi >= 0 && lo >= 0) {
        char decoded = static_cast<char>(hi * 16 + lo);
        if (decoded == '\0') return std::nullopt;  // no path holds a NUL
        out.push_back(decoded);
        i += 2;
        continue;
      }
    }
    out.push_back(rest[i]);
  }
  return out;
}

void PendingDocumentState::replace(std::string path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
}

std::optional<std::string> PendingDocumentState::take() {
  std::lock_guard lock(mu_);
  return std::exchange(path_, std::nullopt);
}

std::optional<std::string> PendingDocumentState::peek() const {
  std::lock_guard lock(mu_);
  return path_;
}

void DroppedFilesState::record_drop(const std::string& label, const std::vector<std::string>& paths,
                                    Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto& window = drops_[label];
  prune_locked(window, now);
  for (const auto& p : paths) window.insert_or_assign(p, now);
}

void DroppedFilesState::prune_locked(std::map<std::string, Clock::time_point>& window,
                                     Clock::time_point now) {
  std::erase_if(window, [&](const auto& entry) {
    return entry.second < now && now - entry.second > kWindow;
  });
}

framework::Result<> DroppedFilesState::authorize(const std::string& label,
                                                 const std::vector<std::string>& paths) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto& window = drops_[label];
  prune_locked(window, now);
  for (const auto& p : paths) {
    if (!window.contains(p))
      return std::unexpected("File was not supplied by a recent native drop: " + p);
  }
  for (const auto& p : paths) window.erase(p);
  return {};
}

std::map<std::string, DroppedFilesState::Clock::time_point> DroppedFilesState::entries(
    const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = drops_.find(label);
  if (it == drops_.end()) return {};
  return it->second;
}

void RecentDocumentPaths::record(const std::string& label, std::string path) {
  std::lock_guard lock(mu_);
  auto& list = paths_[label];
  const std::filesystem::path key(path);
  std::erase_if(list, [&](const std::string& p) { return std::filesystem::path(p) == key; });
  list.insert(list.begin(), std::move(path));
  if (list.size() > kMaxPerWindow) list.resize(kMaxPerWindow);
}

std::vector<std::string> RecentDocumentPaths::paths(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = paths_.find(label);
  return it == paths_.end() ? std::vector<std::string>{} : it->second;
}

void RecentDocumentPaths::remove_window(const std::string& label) {
  std::lock_guard lock(mu_);
  paths_.erase(label);
}

void grant_document_read_access(framework::App& app, const std::string& path) {
  if (auto r = app.fs_scope().allow_file(path); !r) {
    pelto::log::get("app::document_open")
        ->warn("[document] could not grant read access to {}: {}", path, r.error().message);
  }
}

void queue_document_open(framework::App& app, const std::string& path) {
  grant_document_read_access(app, path);
  if (auto pending = app.try_state<PendingDocumentState>()) pending->replace(path);
  (void)app.emit("document://open", nullptr);
}

void show_main_window(framework::App& app) {
  auto main = app.window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

}  // namespace pelto::app
