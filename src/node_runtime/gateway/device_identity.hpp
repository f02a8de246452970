#pragma once
// The node's Ed25519 device key: created once, kept in "identity/device-identity.json"
// under the application-data directory, and used to sign the connect handshake.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.hpp"

namespace pelto::node_runtime {

struct DeviceIdentity {
  std::string device_id;    // lower-case hex SHA-256 of the 32 raw public-key bytes
  std::string public_key;   // standard base64 of the 32-byte public key
  std::string private_key;  // standard base64 of the 32-byte secret seed
  std::uint64_t created_at_ms = 0;

  bool operator==(const DeviceIdentity&) const = default;
};

inline constexpr std::string_view kIdentityService = "pelto-ai-studio";
inline constexpr std::string_view kIdentityAccount = "device-identity";

// An object with the four keys (other keys ignored, a repeated key refused) or an
// array of the four values in declaration order.
pelto::json::Result<DeviceIdentity> read_device_identity(const pelto::json::Value& v);
// Compact, keys in declaration order (the credential store's form).
std::string device_identity_compact(const DeviceIdentity& identity);
// Indented with two spaces, no final line feed (the file's form).
std::string device_identity_pretty(const DeviceIdentity& identity);

std::filesystem::path device_identity_path(const std::filesystem::path& data_dir);

// Returns the identity for this data directory, creating and storing one when none
// is usable. Never fails. Load-or-create runs under one process-wide lock and the
// result is kept for the life of the process, so concurrent first loads agree on
// one device id.
DeviceIdentity device_identity_load(const std::filesystem::path& data_dir);

// A new key pair from the operating system's secure random source.
DeviceIdentity device_identity_generate();

// Unpadded base64url of `bytes`.
std::string base64_to_url(std::string_view bytes);

// The 64-byte Ed25519 signature of `message` with the identity's seed; nothing when
// the private key is not standard base64 of exactly 32 bytes.
std::optional<std::string> device_identity_sign(const DeviceIdentity& identity,
                                                std::string_view message);

}  // namespace pelto::node_runtime
