#include "xlsx_engine/session/session.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace xlsx_engine {

std::span<const SharedStringView> SessionTables::shared_string_views() const {
  std::call_once(views_made_, [this] {
    views_.reserve(shared_strings.size());
    for (const auto& item : shared_strings) {
      views_.push_back(shared_string_view(item.text, item.rich ? &*item.rich : nullptr));
    }
  });
  return views_;
}

namespace fs = std::filesystem;

WorkbookSession::~WorkbookSession() {
  if (!shut_down) (void)shutdown_session(*this);
}

SessionRegistry::~SessionRegistry() {
  // Oldest first, as eviction would have gone.
  for (const auto& id : order) {
    if (auto it = sessions.find(id); it != sessions.end()) {
      (void)shutdown_session(*it->second);
      sessions.erase(it);
    }
  }
  for (auto& [id, session] : sessions) (void)shutdown_session(*session);
  sessions.clear();
}

std::optional<std::string> find_session_path(const SessionRegistry& registry,
                                             std::string_view session_id) {
  auto it = registry.sessions.find(std::string(session_id));
  if (it == registry.sessions.end()) return std::nullopt;
  return it->second->source_path;
}

WorkbookSession* find_session(SessionRegistry& registry, std::string_view session_id) {
  auto it = registry.sessions.find(std::string(session_id));
  return it == registry.sessions.end() ? nullptr : it->second.get();
}

EngineResult<void> shutdown_session(WorkbookSession& session) {
  session.shut_down = true;
  for (auto& slot : session.slots) {
    // Raised under the index lock: a waiter tests the flag under that lock,
    // so it either sees the flag or is already waiting when notified.
    {
      std::lock_guard lock(slot.index->lock);
      session.cancel->store(true, std::memory_order_seq_cst);
    }
    slot.index->changed.notify_all();
  }
  session.cancel->store(true, std::memory_order_seq_cst);
  for (auto& slot : session.slots) {
    if (slot.thread.joinable()) slot.thread.join();
  }
  if (session.index_dir.empty()) return {};
  std::error_code ec;
  const auto status = fs::symlink_status(session.index_dir, ec);
  if (ec || !fs::exists(status)) return {};
  fs::remove_all(session.index_dir, ec);
  if (ec) return std::unexpected(io_error_to_engine_error(ec));
  return {};
}

void evict_oldest_sessions(SessionRegistry& registry) {
  while (registry.sessions.size() >= kMaxOpenSessions && !registry.order.empty()) {
    const std::string id = std::move(registry.order.front());
    registry.order.pop_front();
    auto it = registry.sessions.find(id);
    if (it == registry.sessions.end()) continue;
    auto session = std::move(it->second);
    registry.sessions.erase(it);
    (void)shutdown_session(*session);
  }
}

ScratchDirGuard::ScratchDirGuard(ScratchDirGuard&& other) noexcept
    : path_(std::move(other.path_)), keep_(other.keep_) {
  other.path_.clear();
  other.keep_ = true;
}

ScratchDirGuard::~ScratchDirGuard() {
  if (keep_ || path_.empty()) return;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path_, ec))) fs::remove_all(path_, ec);
}

fs::path session_index_dir_path(std::string_view session_id) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return base / (std::string(kIndexDirPrefix) + std::string(session_id));
}

EngineResult<ScratchDirGuard> create_session_index_dir(std::string_view session_id,
                                                       const std::atomic<bool>* cancel) {
  const fs::path path = session_index_dir_path(session_id);
  if (::mkdir(path.c_str(), 0700) != 0) {
    return std::unexpected(
        io_error_to_engine_error(std::error_code(errno, std::system_category())));
  }
  ScratchDirGuard guard(path);
  // The process mask may have narrowed the mode; a private directory stays 0700 exactly.
  if (::chmod(path.c_str(), 0700) != 0) {
    return std::unexpected(
        io_error_to_engine_error(std::error_code(errno, std::system_category())));
  }
  if (cancel && cancel->load(std::memory_order_acquire)) {
    return std::unexpected(EngineError::cancelled());
  }
  return guard;
}

EngineResult<bool> start_index_thread(WorkbookSession& session, std::size_t sheet_position,
                                      std::function<void(const IndexThreadContext&)> body,
                                      IndexStart start) {
  if (sheet_position >= session.slots.size()) return false;
  auto& slot = session.slots[sheet_position];
  if (slot.index_started) return false;
  IndexThreadContext context{sheet_position,    session.source_path, slot.part_path,
                             session.index_dir, slot.index,          session.cancel,
                             session.tables,    session.file,        {}};
  if (sheet_position < session.sheets.size()) {
    for (const auto& image : session.sheets[sheet_position].cell_images) {
      context.picture_cells.emplace_back(image.row, image.column);
    }
    std::sort(context.picture_cells.begin(), context.picture_cells.end());
  }
  auto job = [context = std::move(context), body = std::move(body)] { body(context); };
  std::string name = "xlsx-index-" + std::to_string(sheet_position);
  auto& pool = engine_pool();
  if (start == IndexStart::ahead) {
    auto started = pool.try_start(std::move(job), std::move(name));
    if (!started) return false;
    slot.thread = std::move(*started);
  } else {
    auto started = pool.start(std::move(job), std::move(name));
    if (!started) return std::unexpected(EngineError::io(std::move(started.error())));
    slot.thread = std::move(*started);
  }
  slot.index_started = true;
  return true;
}

}  // namespace xlsx_engine
