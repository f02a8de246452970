#pragma once
// The accessibility provider: observes by reading the target's accessibility tree (within a
// time limit, the read left to finish on its own when the limit passes) and converting it
// into elements, and locates by matching those elements. A short-lived cache spares reading
// an unchanged tree twice between the commands of one caller: an observe followed within
// 800 ms by a find or an action on the same target reuses the read.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/clock/async_clock.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/ax_source.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/provider.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::chrono::milliseconds kAxObservationTtl{800};
inline constexpr std::chrono::milliseconds kAxReadLimit{5'000};

// Reads kept by caller, target and the limits that shape them; an entry is served while no
// older than the time to live and purged, at the next insertion, once older than twice that.
// Sharded, each shard behind its own reader-writer lock and holding a few entries at most,
// the oldest giving way.
class AxObservationCache {
 public:
  using TimePoint = pelto::clock::AsyncClock::TimePoint;
  using Duration = pelto::clock::AsyncClock::Duration;

  // Besides the caller, the process and the element count, the scale and the depth: a read at
  // another scale is in another pixel space, one of another depth is cut elsewhere.
  struct Key {
    std::string scope;
    std::optional<std::int32_t> pid;
    std::uint64_t max_elements = 0;
    double scale = 1;
    std::uint32_t max_depth = 0;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    std::vector<AxElement> nodes;
    std::vector<nlohmann::json> elements;
    bool truncated = false;
  };

  static constexpr std::size_t kShards = 8;
  static constexpr std::size_t kEntriesPerShard = 4;

  explicit AxObservationCache(Duration ttl = kAxObservationTtl) : ttl_(ttl) {}

  // A copy of the entry when it is no older than the time to live at `now`.
  std::optional<Entry> find(const Key& key, TimePoint now) const;
  // Replaces an entry of the same key, then drops every entry older than twice the time to
  // live.
  void insert(Key key, Entry entry, TimePoint now);
  std::size_t size() const;

 private:
  struct Stored {
    Key key;
    TimePoint at;
    std::shared_ptr<const Entry> entry;
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::vector<Stored> entries;
  };
  Shard& shard_of(const Key& key);
  const Shard& shard_of(const Key& key) const;

  Duration ttl_;
  std::array<Shard, kShards> shards_;
};

class AxProvider final : public GroundingProvider {
 public:
  AxProvider(std::shared_ptr<const AxSource> source,
             std::shared_ptr<pelto::clock::AsyncClock> clock,
             std::shared_ptr<AxObservationCache> cache = std::make_shared<AxObservationCache>());

  std::uint8_t kind() const override { return kAxProviderKind; }
  ProviderCapabilities capabilities() const override {
    return {.observe = true, .locate = true, .element_ids = true, .marks = false};
  }
  std::uint32_t rank() const override { return 0; }
  bool is_available() const override { return source_->available(); }
  pelto::async::Task<NodeResult<GroundingObservation>> observe(
      ObserveRequest request) const override;
  // Every element the locator matches, best first (score, then enabled, then confidence), at
  // least one of them and at most the maximum.
  NodeResult<std::vector<GroundingCandidate>> locate(
      const GroundingLocator& locator, const GroundingObservation& observation) const override;

  const AxObservationCache& cache() const { return *cache_; }

 private:
  std::shared_ptr<const AxSource> source_;
  std::shared_ptr<pelto::clock::AsyncClock> clock_;
  std::shared_ptr<AxObservationCache> cache_;
};

}  // namespace pelto::node_runtime::computer_use
