#include "tendril/core/locator/identity_index.hpp"

#include <algorithm>
#include <functional>

#include "tendril/core/refs/identity.hpp"

namespace tendril {

namespace {

using K = TextEntry::Kind;

std::optional<std::string_view> present_text(const TriState<std::string>& text) {
  if (const std::string* t = text.get()) return std::string_view(*t);
  return std::nullopt;
}

// Counts each key of the class over the tree; a key counted more than once keeps no node.
IdentityIndex::UniqueMap unique_identity_map(const ObservedTree& tree, std::uint8_t c) {
  IdentityIndex::UniqueMap map;
  auto count = [&](const IdentityKey& key, std::uint32_t node) {
    auto [it, inserted] = map.try_emplace(key, node);
    if (!inserted) it->second.reset();
  };
  for (const ObservedNode& n : tree.nodes) {
    const NodeProperties& p = n.properties;
    const std::string* role = p.role.get();
    if (!role || !is_non_blank(*role)) continue;
    IdentityKey key{*role, {}, {}, {}, IdentifierKind::Unknown};
    if (c & kHasName) {
      key.name = identity_name(*role, present_text(p.name), present_text(p.value));
      if (!key.name) continue;
    }
    if (c & kHasDescription) {
      const std::string* d = p.description.get();
      if (!d || !is_non_blank(*d)) continue;
      key.description = *d;
    }
    if (!(c & kHasIdentifier)) {
      count(key, n.index);
      continue;
    }
    for (const ElementIdentifier& id : p.identifiers) {
      key.identifier = id.value;
      key.identifier_kind = id.kind;
      count(key, n.index);
    }
  }
  std::erase_if(map, [](const auto& entry) { return !entry.second; });
  return map;
}

}  // namespace

std::size_t IdentityKeyHash::operator()(const IdentityKey& key) const {
  const std::hash<std::string_view> h;
  std::size_t seed = h(key.role);
  auto mix = [&](std::size_t v) { seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(key.name ? h(*key.name) : 1);
  mix(key.description ? h(*key.description) : 2);
  mix(key.identifier ? h(*key.identifier) : 3);
  mix(static_cast<std::size_t>(key.identifier_kind));
  return seed;
}

std::uint8_t identity_uncertainty(const NodeTextView& view) {
  std::uint8_t mask = 0;
  if (!view.identifiers_complete) mask |= 1;
  if (view.role.kind == K::Present && identity_name_view(*view.role.text, view).kind == K::Unknown)
    mask |= 2;
  if (view.description.kind == K::Unknown) mask |= 4;
  if (view.role.kind == K::Unknown) mask |= 8;
  return mask;
}

IdentityIndex build_identity_index(const ObservedTree& tree) {
  IdentityIndex index;
  index.tree = &tree;
  // A tree read to re-find a saved reference covers only the candidates the reader visited.
  index.structurally_complete =
      is_structurally_complete(tree) && tree.source.scope != ObservationSource::Scope::SavedRef;
  for (const ObservedNode& n : tree.nodes) {
    const NodeTextView view = node_text_view(n.properties);
    const std::uint8_t mask = identity_uncertainty(view);
    if (!mask) continue;
    const auto at = static_cast<std::uint32_t>(index.uncertain.size());
    if (view.role.kind == K::Present)
      index.uncertain_by_role[*view.role.text].push_back(at);
    else if (view.role.kind == K::Unknown)
      index.uncertain_unread_role.push_back(at);
    index.uncertain.push_back({mask, view});
  }
  return index;
}

bool prove_unique_identity(IdentityIndex& index, const RefEntry& element,
                           std::uint32_t node_index) {
  if (!index.structurally_complete || !index.tree) return false;
  const IdentityMatcher matcher = ref_identity_matcher(element);
  const std::uint8_t c = matcher.presence;
  auto& map = index.maps[c];
  if (!map) map = unique_identity_map(*index.tree, c);
  IdentityKey key{matcher.role, matcher.name, matcher.description, {}, IdentifierKind::Unknown};
  if (matcher.identifier) {
    key.identifier = matcher.identifier->value;
    key.identifier_kind = matcher.identifier->kind;
  }
  const auto found = map->find(key);
  if (found == map->end() || found->second != node_index) return false;
  // A node whose unread evidence could carry the same identity leaves it unproven. An unread
  // role could be any role, so such a node is always examined; a read role other than the
  // element's, or none, already tells the node apart.
  const std::uint8_t examined = static_cast<std::uint8_t>(c | 8);
  auto undecided = [&](const std::vector<std::uint32_t>& positions) {
    return std::any_of(positions.begin(), positions.end(), [&](std::uint32_t at) {
      const IdentityIndex::Uncertain& u = index.uncertain[at];
      return (u.mask & examined) && identity_match(matcher, u.view) == IdentityVerdict::Unknown;
    });
  };
  if (undecided(index.uncertain_unread_role)) return false;
  const auto same_role = index.uncertain_by_role.find(matcher.role);
  return same_role == index.uncertain_by_role.end() || !undecided(same_role->second);
}

}  // namespace tendril
