#pragma once
// What a node tells the gateway it can do: capability names, command names and
// the catalogue of described commands, all decided by the node's settings.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "node_runtime/config/node_config.hpp"

namespace pelto::node_runtime {

struct CapabilityCommand {
  std::string name;
  std::optional<std::string> description;
  std::optional<bool> requires_foreground;
  std::optional<bool> requires_approval;
  std::optional<std::vector<std::string>> platforms;

  bool operator==(const CapabilityCommand&) const = default;
};

struct CapabilityDescriptor {
  std::string name;
  std::optional<std::string> description;
  bool available = true;
  std::optional<std::string> reason;
  std::optional<std::string> alternative;
  std::optional<std::vector<CapabilityCommand>> commands;

  bool operator==(const CapabilityDescriptor&) const = default;
};

std::vector<std::string> advertised_caps(const NodeSettings& settings);
std::vector<std::string> registration_commands(const NodeSettings& settings);
std::vector<CapabilityDescriptor> capability_catalog(const NodeSettings& settings);

// Wire form: fields in declaration order, fields without a value left out.
nlohmann::ordered_json to_json(const CapabilityCommand& command);
nlohmann::ordered_json to_json(const CapabilityDescriptor& descriptor);
nlohmann::ordered_json to_json(const std::vector<CapabilityDescriptor>& catalog);

}  // namespace pelto::node_runtime
