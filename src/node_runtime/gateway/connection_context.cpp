#include "node_runtime/gateway/connection_context.hpp"

#include <cstdlib>

namespace pelto::node_runtime {

void RecordingEventSink::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back(Event{std::string(name), payload});
  cv_.notify_all();
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events_named(
    std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

bool RecordingEventSink::wait_for(std::string_view name, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& e : events_) {
      if (e.name == name) ++n;
    }
    return n >= count;
  });
}

std::string_view state_text(ConnectionState state) {
  switch (state) {
    case ConnectionState::Disconnected:
      return "disconnected";
    case ConnectionState::Connecting:
      return "connecting";
    case ConnectionState::Connected:
      return "connected";
    case ConnectionState::Reconnecting:
      return "reconnecting";
    case ConnectionState::Error:
      return "error";
  }
  return "disconnected";
}

std::expected<std::uint64_t, PendingInvokes::Refusal> PendingInvokes::insert(
    std::string id, pelto::async::CancellationToken token) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, entry] : entries_) {
    if (entry.id == id) return std::unexpected(Refusal::InFlight);
  }
  if (entries_.size() >= capacity_) return std::unexpected(Refusal::Full);
  const auto key = next_key_++;
  entries_.emplace(key, Entry{std::move(id), std::move(token)});
  return key;
}

void PendingInvokes::remove(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

bool PendingInvokes::cancel(std::string_view id) {
  std::vector<pelto::async::CancellationToken> tokens;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : entries_) {
      if (entry.id == id) tokens.push_back(entry.token);
    }
  }
  for (auto& t : tokens) t.cancel();
  return !tokens.empty();
}

std::vector<pelto::async::CancellationToken> PendingInvokes::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<pelto::async::CancellationToken> out;
  out.reserve(entries_.size());
  for (auto& [key, entry] : entries_) out.push_back(std::move(entry.token));
  entries_.clear();
  return out;
}

bool PendingInvokes::empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

std::size_t PendingInvokes::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

ConnectionContext::ConnectionContext(NodeConfig config_in, std::filesystem::path data_dir_in,
                                     std::shared_ptr<EventSink> events_in)
    : config(std::move(config_in)), data_dir(std::move(data_dir_in)), events(std::move(events_in)) {
  if (const char* ca = std::getenv("PELTO_EXTRA_CA_FILE"); ca != nullptr && *ca != '\0') {
    extra_ca_file = std::filesystem::path(ca);
  }
}

bool ConnectionContext::emit(std::string_view name, const nlohmann::ordered_json& payload) const {
  if (!events) return false;
  if (auto rt = runtime.lock()) {
    return rt->registry().with_current(config.avatar_id, this,
                                       [&] { events->emit(name, payload); });
  }
  events->emit(name, payload);
  return true;
}

void ConnectionContext::request_shutdown() {
  shutdown_flag_.store(true);
  wake_.cancel();
}

}  // namespace pelto::node_runtime
