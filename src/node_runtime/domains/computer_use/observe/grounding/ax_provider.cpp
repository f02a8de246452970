#include "node_runtime/domains/computer_use/observe/grounding/ax_provider.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <variant>

#include "common/async/blocking.hpp"
#include "common/async/race.hpp"
#include "common/async/reply_slot.hpp"
#include "common/encoding/ascii.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/ax_candidates.hpp"
#include "node_runtime/domains/computer_use/observe/target.hpp"

namespace pelto::node_runtime::computer_use {

namespace {

using nlohmann::json;
namespace async = pelto::async;

constexpr std::string_view kLog = "computer_use/grounding";

std::string shown_pid(std::optional<std::int32_t> pid) {
  return pid ? fmt::format("Some({})", *pid) : "None";
}

// How a tree read ended: its own result, or the failure of the task that ran it.
struct ReadDone {
  std::variant<NodeResult<std::vector<AxElement>>, std::string> outcome;
};

struct ReadArgs {
  std::optional<std::int32_t> pid;
  WindowSelector hints;
  std::uint32_t depth = 0;
  double scale = 1;
};

// Reads the tree on the blocking pool and leaves the result in `slot`, whether or not anyone
// still waits for it: a read that outlived its limit runs to its end and is dropped there.
async::Task<void> read_into(async::ReplySlot<ReadDone> slot, std::shared_ptr<const AxSource> source,
                            ReadArgs args) {
  ReadDone done;
  try {
    auto op = async::run_blocking([source, args]() -> NodeResult<std::vector<AxElement>> {
      if (!source->available()) return std::vector<AxElement>{};
      return source->read_tree(args.pid, args.hints, args.depth, args.scale);
    });
    done.outcome = co_await std::move(op);
  } catch (...) {
    done.outcome = async::describe_exception(std::current_exception());
  }
  slot.set(std::move(done));
}

double confidence_of(const json& element) {
  const auto it = element.find("confidence");
  if (it == element.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  return std::isnan(v) ? 0 : v;
}

bool disabled(const json& element) {
  const auto it = element.find("enabled");
  return it != element.end() && it->is_boolean() && !it->get<bool>();
}

}  // namespace

// --- The cache ------------------------------------------------------------------------------

AxObservationCache::Shard& AxObservationCache::shard_of(const Key& key) {
  return const_cast<Shard&>(std::as_const(*this).shard_of(key));
}

const AxObservationCache::Shard& AxObservationCache::shard_of(const Key& key) const {
  std::size_t h = std::hash<std::string>{}(key.scope);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(key.pid ? static_cast<std::size_t>(*key.pid) + 1 : 0);
  mix(static_cast<std::size_t>(key.max_elements));
  mix(std::hash<double>{}(key.scale));
  mix(key.max_depth);
  return shards_[h % kShards];
}

std::optional<AxObservationCache::Entry> AxObservationCache::find(const Key& key,
                                                                  TimePoint now) const {
  std::shared_ptr<const Entry> hit;
  {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mu);
    for (const auto& s : shard.entries) {
      if (s.key == key && now - s.at <= ttl_) hit = s.entry;
    }
  }
  // Copied outside the lock: a large tree never holds up the other readers of the shard.
  if (!hit) return std::nullopt;
  return *hit;
}

void AxObservationCache::insert(Key key, Entry entry, TimePoint now) {
  {
    Shard& shard = shard_of(key);
    auto stored = std::make_shared<const Entry>(std::move(entry));
    std::unique_lock lock(shard.mu);
    std::erase_if(shard.entries, [&](const Stored& s) { return s.key == key; });
    if (shard.entries.size() >= kEntriesPerShard) {
      shard.entries.erase(
          std::min_element(shard.entries.begin(), shard.entries.end(),
                           [](const Stored& a, const Stored& b) { return a.at < b.at; }));
    }
    shard.entries.push_back({std::move(key), now, std::move(stored)});
  }
  for (auto& shard : shards_) {
    std::unique_lock lock(shard.mu);
    std::erase_if(shard.entries, [&](const Stored& s) { return now - s.at > 2 * ttl_; });
  }
}

std::size_t AxObservationCache::size() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.mu);
    n += shard.entries.size();
  }
  return n;
}

// --- The provider ---------------------------------------------------------------------------

AxProvider::AxProvider(std::shared_ptr<const AxSource> source,
                       std::shared_ptr<pelto::clock::AsyncClock> clock,
                       std::shared_ptr<AxObservationCache> cache)
    : source_(std::move(source)), clock_(std::move(clock)), cache_(std::move(cache)) {}

async::Task<NodeResult<GroundingObservation>> AxProvider::observe(ObserveRequest request) const {
  GroundingObservation observation;
  if (!request.read_tree) co_return observation;
  const bool hinted = has_window_hint(request.hints);
  const double scale = std::isfinite(request.scale) && request.scale > 0 ? request.scale : 1.0;
  observation.scale = bounds_scale(scale);
  AxObservationCache::Key key{request.scope_key, request.pid, request.max_elements, scale,
                              request.max_depth};
  if (!hinted) {
    if (auto hit = cache_->find(key, clock_->now())) {
      observation.nodes = std::move(hit->nodes);
      observation.elements = std::move(hit->elements);
      observation.element_count = observation.elements.size();
      observation.truncated = hit->truncated;
      co_return observation;
    }
  }

  const auto limit = request.time_limit.value_or(kAxReadLimit);
  const auto deadline = clock_->now() + limit;
  async::ReplySlot<ReadDone> slot;
  auto ex = co_await boost::asio::this_coro::executor;
  // Nobody joins the read: past the limit it is left to finish, and its result is dropped.
  (void)async::spawn(
      ex, read_into(slot, source_, {request.pid, request.hints, request.max_depth, scale}),
      "grounding/ax tree read");
  auto wait = slot.take();
  auto timer = clock_->sleep_until(deadline);
  auto raced = async::race(std::move(wait), std::move(timer));
  auto ended = co_await std::move(raced);
  auto log = pelto::log::get(kLog);
  if (ended.index() == 1) {
    log->warn("[grounding/ax] AX tree collection timed out after {}s (pid={})",
              std::chrono::duration_cast<std::chrono::seconds>(limit).count(),
              shown_pid(request.pid));
    observation.timed_out = true;
    co_return observation;
  }
  auto& taken = std::get<0>(ended);
  if (!taken)
    co_return std::unexpected(NodeError::internal("ax observe join: the read was dropped"));
  ReadDone done = std::move(*taken);
  if (auto* failure = std::get_if<std::string>(&done.outcome)) {
    co_return std::unexpected(NodeError::internal("ax observe join: " + *failure));
  }
  auto& read = std::get<0>(done.outcome);
  if (!read) {
    if (hinted) co_return std::unexpected(read.error());
    log->warn("[grounding/ax] AX tree read failed (pid={}): {}", shown_pid(request.pid),
              read.error().message());
    observation.unreadable = true;
    co_return observation;
  }

  observation.nodes = std::move(*read);
  const auto max = static_cast<std::size_t>(
      std::min<std::uint64_t>(request.max_elements, std::numeric_limits<std::size_t>::max()));
  for (const auto& root : observation.nodes) {
    if (observation.elements.size() >= max) break;
    ax_provider_candidates(root, observation.elements, max);
  }
  observation.element_count = observation.elements.size();
  observation.truncated = observation.element_count == max;
  if (!hinted && !observation.nodes.empty()) {
    cache_->insert(std::move(key), {observation.nodes, observation.elements, observation.truncated},
                   clock_->now());
  }
  co_return observation;
}

NodeResult<std::vector<GroundingCandidate>> AxProvider::locate(
    const GroundingLocator& locator, const GroundingObservation& observation) const {
  ElementLocator query;
  if (locator.label) query.label = encoding::ascii_lower(*locator.label);
  if (locator.role) query.role = normalize_role_name(*locator.role);
  if (locator.value) query.value = encoding::ascii_lower(*locator.value);
  query.id = locator.element_ref;
  query.exact = locator.by_identifier;

  std::vector<GroundingCandidate> out;
  for (const auto& element : observation.elements) {
    auto match = match_element_locator(query, element);
    if (!match) continue;
    const auto label = element.find("label");
    out.push_back({match->bounds,
                   label != element.end() && label->is_string() ? label->get<std::string>() : "",
                   std::move(match->element), match->confidence, std::move(match->mode)});
  }
  // A score that is not a number ranks after every other, which keeps the order strict.
  auto score = [](const GroundingCandidate& c) {
    return std::isnan(c.score) ? -std::numeric_limits<double>::infinity() : c.score;
  };
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    if (score(a) != score(b)) return score(a) > score(b);
    if (disabled(a.element) != disabled(b.element)) return !disabled(a.element);
    return confidence_of(a.element) > confidence_of(b.element);
  });
  out.resize(std::min(out.size(), std::max<std::size_t>(locator.max_results, 1)));
  return out;
}

}  // namespace pelto::node_runtime::computer_use
