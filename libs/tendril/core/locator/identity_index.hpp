#pragma once
// Whether an element's identity belongs to exactly one node of an observed tree, with no
// other node whose unread evidence could turn out to carry it. The index over one tree keeps
// the nodes with unread evidence and builds, on first use, one map of unique identities per
// presence class (typed identifier, identity name, description).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tendril/core/locator/observed_tree.hpp"
#include "tendril/core/refs/ref_entry.hpp"

namespace tendril {

// What a node's identity evidence lacks: 1 its identifiers are incomplete, 2 its role is
// present and its effective name unknown, 4 its description is unknown, 8 its role is unknown.
std::uint8_t identity_uncertainty(const NodeTextView& view);

struct IdentityKey {
  std::string_view role;
  std::optional<std::string_view> name;
  std::optional<std::string_view> description;
  std::optional<std::string_view> identifier;
  IdentifierKind identifier_kind = IdentifierKind::Unknown;
  bool operator==(const IdentityKey&) const = default;
};

struct IdentityKeyHash {
  std::size_t operator()(const IdentityKey& key) const;
};

// Lives no longer than the tree it reads; one evaluation or snapshot on one thread uses it.
struct IdentityIndex {
  struct Uncertain {
    std::uint8_t mask = 0;
    NodeTextView view;
  };
  // A key seen once maps to its node; a key seen again is kept with no node.
  using UniqueMap = std::unordered_map<IdentityKey, std::optional<std::uint32_t>, IdentityKeyHash>;

  const ObservedTree* tree = nullptr;
  std::vector<Uncertain> uncertain;  // document order
  // Positions in `uncertain` by the node's read role; an unread role could be any.
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> uncertain_by_role;
  std::vector<std::uint32_t> uncertain_unread_role;
  std::array<std::optional<UniqueMap>, 8> maps;
  bool structurally_complete = false;
};

IdentityIndex build_identity_index(const ObservedTree& tree);
// The element (a live element or a saved entry) is proven unique as the node at `node_index`.
bool prove_unique_identity(IdentityIndex& index, const RefEntry& element, std::uint32_t node_index);

}  // namespace tendril
