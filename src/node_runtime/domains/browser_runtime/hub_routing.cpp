#include <algorithm>
#include <boost/asio/co_spawn.hpp>

#include "common/async/race.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/browser_runtime/hub.hpp"

namespace pelto::node_runtime::browser_runtime {

using nlohmann::json;

namespace {

std::optional<std::string> pick_locked(HubState& state, const std::optional<std::string>& id) {
  if (id) {
    if (state.links.contains(*id)) return id;
    return std::nullopt;
  }
  const BrowserLink* best = nullptr;
  for (const auto& [key, link] : state.links) {
    if (!best || link.last_active_at >= best->last_active_at) best = &link;
  }
  if (!best) return std::nullopt;
  return best->browser_id;
}

}  // namespace

ReplyDeadlines::Key ReplyDeadlines::add(pelto::clock::AsyncClock::TimePoint at,
                                        std::function<void()> on_due, pelto::async::Executor ex) {
  bool start = false, wake = false;
  std::uint64_t generation = 0;
  Key key{at, 0};
  {
    std::lock_guard lock(mu_);
    key.second = ++next_key_;
    due_.emplace(key, std::move(on_due));
    if (!sweeping_) {
      sweeping_ = start = true;
      generation = ++generation_;
    } else {
      wake = at < armed_for_;
    }
  }
  if (start) {
    boost::asio::co_spawn(ex, sweep(Lease(shared_from_this(), generation)),
                          [](std::exception_ptr) {});
  } else if (wake) {
    earlier_.notify_one();
  }
  return key;
}

void ReplyDeadlines::withdraw(const Key& key) {
  std::lock_guard lock(mu_);
  due_.erase(key);
}

ReplyDeadlines::Lease::~Lease() {
  if (!self) return;
  std::lock_guard lock(self->mu_);
  if (self->generation_ == generation) self->sweeping_ = false;
}

pelto::async::Task<void> ReplyDeadlines::sweep(Lease lease) {
  ReplyDeadlines* self = lease.self.get();
  for (;;) {
    pelto::clock::AsyncClock::TimePoint target;
    {
      std::lock_guard lock(self->mu_);
      if (self->due_.empty()) {
        self->sweeping_ = false;
        co_return;
      }
      target = self->armed_for_ = self->due_.begin()->first.first;
    }
    auto sleep = self->clock_->sleep_until(target);
    auto raced = pelto::async::race(std::move(sleep), self->earlier_.notified());
    co_await std::move(raced);
    std::vector<std::function<void()>> fired;
    {
      std::lock_guard lock(self->mu_);
      const auto now = self->clock_->now();
      while (!self->due_.empty() && self->due_.begin()->first.first <= now) {
        fired.push_back(std::move(self->due_.begin()->second));
        self->due_.erase(self->due_.begin());
      }
    }
    for (auto& on_due : fired) on_due();
  }
}

std::vector<BrowserInfo> list_links(BrowserLinkHub& hub) {
  std::vector<BrowserInfo> out;
  {
    std::lock_guard lock(hub.state_mutex());
    for (const auto& [id, link] : hub.state().links) {
      out.push_back(link);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const BrowserInfo& a, const BrowserInfo& b) {
    return a.last_active_at > b.last_active_at;
  });
  return out;
}

bool expect_link_soon(BrowserLinkHub& hub) {
  {
    std::lock_guard lock(hub.state_mutex());
    if (hub.state().ever_connected) return true;
  }
  return hub.clock().now() - hub.created_at() < std::chrono::seconds(30);
}

std::optional<std::string> pick_link(BrowserLinkHub& hub, const std::optional<std::string>& id) {
  std::lock_guard lock(hub.state_mutex());
  return pick_locked(hub.state(), id);
}

pelto::async::Task<std::optional<std::string>> wait_for_link(
    std::shared_ptr<BrowserLinkHub> hub, pelto::clock::AsyncClock::TimePoint deadline,
    std::optional<std::string> id) {
  for (;;) {
    pelto::async::ReplySlot<bool> changed;
    {
      std::lock_guard lock(hub->state_mutex());
      changed = hub->link_changed_locked();
      if (auto found = pick_locked(hub->state(), id)) co_return found;
    }
    auto change = changed.wait();
    auto limit = hub->clock().sleep_until(deadline);
    auto raced = pelto::async::race(std::move(change), std::move(limit));
    auto r = co_await std::move(raced);
    if (r.index() == 1) co_return pick_link(*hub, id);
  }
}

SendResult hub_send_or_drop_link(BrowserLinkHub& hub, const std::string& link,
                                 const std::string& request_id, std::string message) {
  OutFrame frame{std::move(message)};
  pelto::async::ReplySlot<json> slot;
  std::shared_ptr<LinkOutbox> sender;
  {
    std::lock_guard lock(hub.state_mutex());
    BrowserLink* l = find_link(hub.state(), link);
    if (!l) return {};
    if (l->pending.contains(request_id)) return {SendOutcome::Duplicate};
    if (!l->sender->receiver_closed()) {
      sender = l->sender;
      l->pending.emplace(request_id, slot);
      l->last_active_at = hub.clock().epoch_ms();
    }
  }
  if (sender && sender->push(std::move(frame), pelto::async::Resume::Here)) {
    return {SendOutcome::Sent, slot};
  }
  {
    std::lock_guard lock(hub.state_mutex());
    BrowserLink* l = find_link(hub.state(), link);
    if (!l || (sender && l->sender != sender)) return {};
    if (sender) {
      if (auto it = l->pending.find(request_id); it != l->pending.end() && it->second == slot) {
        l->pending.erase(it);
      }
    }
    // The writer has ended: the link is dead.
    l->discard();
    hub.state().links.erase(link);
    hub.link_disconnected(link);
  }
  slot.close();
  pelto::log::get("browser_runtime")->info("[browser_runtime] dropped dead link to {}", link);
  hub.notify_link_changed();
  return {};
}

void forget_pending(BrowserLinkHub& hub, const std::string& link, const std::string& request_id) {
  std::lock_guard lock(hub.state_mutex());
  if (BrowserLink* l = find_link(hub.state(), link)) {
    if (auto it = l->pending.find(request_id); it != l->pending.end()) {
      it->second.close();
      l->pending.erase(it);
    }
  }
}

void cancel_pending(BrowserLinkHub& hub, const std::string& link, const std::string& request_id,
                    const json& cancel) {
  std::lock_guard lock(hub.state_mutex());
  BrowserLink* l = find_link(hub.state(), link);
  if (!l) return;
  if (auto it = l->pending.find(request_id); it != l->pending.end()) {
    it->second.close();
    l->pending.erase(it);
  }
  (void)l->sender->push(OutFrame{cancel.dump()});
}

json runtime_error_reply(const std::string& request_id, std::string_view code,
                         std::string_view message, bool retryable) {
  return {{"v", 1},
          {"requestId", request_id},
          {"ok", false},
          {"error", {{"code", code}, {"message", message}, {"retryable", retryable}}}};
}

json browser_unavailable_error(BrowserLinkHub& hub, const std::string& request_id,
                               const std::optional<std::string>& browser_id) {
  auto links = list_links(hub);
  if (browser_id && !links.empty()) {
    std::string names;
    for (const auto& l : links) {
      if (!names.empty()) names += ", ";
      names += l.label + " (" + l.browser_id + ")";
    }
    return runtime_error_reply(request_id, "BROWSER_NOT_FOUND",
                               "that browser is not connected; connected browsers: " + names,
                               false);
  }
  if (expect_link_soon(hub)) {
    return runtime_error_reply(request_id, "NOT_CONNECTED",
                               "the PeLto browser extension is not connected right now (browser "
                               "closed or extension restarting)",
                               true);
  }
  return runtime_error_reply(request_id, "EXTENSION_NOT_INSTALLED",
                             "no PeLto browser extension has connected to this computer; ask the "
                             "user to install it in Chrome or Edge and keep the browser open",
                             false);
}

void add_host_timing(json& reply, std::uint64_t host_ms) {
  if (!reply.is_object()) return;
  auto it = reply.find("timing");
  if (it == reply.end()) {
    // Built in place: an initializer list would build and copy a temporary object.
    auto& timing = reply["timing"];
    timing = json::object();
    timing["hostMs"] = host_ms;
  } else if (it->is_object()) {
    (*it)["hostMs"] = host_ms;
  }
}

}  // namespace pelto::node_runtime::browser_runtime
