#include "node_runtime/gateway/device_identity.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"
#include "common/log/log.hpp"
#include "node_runtime/platform/credential_store.hpp"

namespace pelto::node_runtime {

namespace {

namespace json = pelto::json;
namespace enc = pelto::encoding;

std::shared_ptr<spdlog::logger> logger() {
  return pelto::log::get("node_runtime::device_identity");
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey key_from_seed(std::string_view seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

const std::array<json::Field<DeviceIdentity>, 4> kFields{
    json::field("deviceId", &DeviceIdentity::device_id),
    json::field("publicKey", &DeviceIdentity::public_key),
    json::field("privateKey", &DeviceIdentity::private_key),
    json::field("createdAtMs", &DeviceIdentity::created_at_ms),
};

nlohmann::ordered_json to_ordered(const DeviceIdentity& identity) {
  nlohmann::ordered_json j;
  j["deviceId"] = identity.device_id;
  j["publicKey"] = identity.public_key;
  j["privateKey"] = identity.private_key;
  j["createdAtMs"] = identity.created_at_ms;
  return j;
}

bool usable(const DeviceIdentity& d) {
  return !d.device_id.empty() && !d.public_key.empty() && !d.private_key.empty();
}

std::optional<DeviceIdentity> load_identity_from_keychain() {
  auto entry = platform::CredentialEntry::open(kIdentityService, kIdentityAccount);
  if (!entry) return std::nullopt;
  auto secret = entry->get_password();
  if (!secret) return std::nullopt;
  auto value = json::parse(*secret);
  if (!value) return std::nullopt;
  auto identity = read_device_identity(*value);
  if (!identity || !usable(*identity)) return std::nullopt;
  logger()->info("Device identity loaded from system keychain");
  return *identity;
}

void save_identity_to_keychain(const DeviceIdentity& identity) {
  auto entry = platform::CredentialEntry::open(kIdentityService, kIdentityAccount);
  if (!entry) {
    logger()->warn("Failed to create keychain entry: {}", entry.error().message);
    return;
  }
  if (auto r = entry->set_password(device_identity_compact(identity)); !r) {
    logger()->warn("Failed to save device identity to keychain: {}", r.error().message);
    return;
  }
  logger()->info("Device identity saved to system keychain");
}

void store_new_identity(const std::filesystem::path& data_dir, const DeviceIdentity& identity) {
  save_identity_to_keychain(identity);
  const auto dir = data_dir / "identity";
  // Owner-only: the file holds the secret seed.
  if (auto r = pelto::files::ensure_dir(dir, 0700); !r) {
    logger()->warn("Failed to create identity dir: {}", r.error().message);
    return;
  }
  if (auto r = pelto::files::write_private(device_identity_path(data_dir),
                                           device_identity_pretty(identity));
      !r) {
    logger()->warn("Failed to save device identity: {}", r.error().message);
  }
}

DeviceIdentity load_or_create(const std::filesystem::path& data_dir) {
  if (auto from_store = load_identity_from_keychain()) return *from_store;

  auto text = pelto::files::read_bounded(device_identity_path(data_dir), 1 << 20);
  if (!text) {
    if (text.error().code != ENOENT) {
      logger()->warn("Cannot read device identity file ({}), regenerating", text.error().message);
    }
  } else {
    auto value = json::parse(*text);
    json::Result<DeviceIdentity> identity =
        value ? read_device_identity(*value) : std::unexpected(value.error());
    if (!identity) {
      logger()->warn("Device identity file corrupted ({}), regenerating", identity.error().message);
    } else if (!usable(*identity)) {
      logger()->warn("Device identity file has empty fields, regenerating");
    } else {
      // The keychain was asked first and had none.
      logger()->info("Migrating device identity from disk to system keychain");
      save_identity_to_keychain(*identity);
      return *identity;
    }
  }

  DeviceIdentity created = device_identity_generate();
  store_new_identity(data_dir, created);
  return created;
}

}  // namespace

json::Result<DeviceIdentity> read_device_identity(const json::Value& v) {
  return json::read_record(v, "struct DeviceIdentity", kFields);
}

std::string device_identity_compact(const DeviceIdentity& identity) {
  return json::dump(to_ordered(identity));
}

std::string device_identity_pretty(const DeviceIdentity& identity) {
  return json::dump_pretty(to_ordered(identity), 2);
}

std::filesystem::path device_identity_path(const std::filesystem::path& data_dir) {
  return data_dir / "identity" / "device-identity.json";
}

DeviceIdentity device_identity_load(const std::filesystem::path& data_dir) {
  static std::mutex mutex;
  static std::map<std::string, DeviceIdentity> cache;
  std::lock_guard lock(mutex);
  const auto key = data_dir.lexically_normal().string();
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto identity = load_or_create(data_dir);
  cache.emplace(key, identity);
  return identity;
}

DeviceIdentity device_identity_generate() {
  std::string seed = enc::random_bytes(32);
  Pkey key = key_from_seed(seed);
  DeviceIdentity identity;
  std::string public_key(32, '\0');
  std::size_t len = public_key.size();
  if (key &&
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key.data()),
                                  &len) == 1 &&
      len == 32) {
    identity.device_id = enc::sha256_hex(public_key);
    identity.public_key = enc::base64_encode(public_key);
    identity.private_key = enc::base64_encode(seed);
  }
  OPENSSL_cleanse(seed.data(), seed.size());
  identity.created_at_ms = now_ms();
  return identity;
}

std::string base64_to_url(std::string_view bytes) { return enc::base64url_encode(bytes, false); }

std::optional<std::string> device_identity_sign(const DeviceIdentity& identity,
                                                std::string_view message) {
  auto seed = enc::base64_decode(identity.private_key);
  if (!seed || seed->size() != 32) return std::nullopt;
  Pkey key = key_from_seed(*seed);
  OPENSSL_cleanse(seed->data(), seed->size());
  if (!key) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return std::nullopt;
  }
  std::string signature(64, '\0');
  std::size_t len = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    return std::nullopt;
  }
  return signature;
}

}  // namespace pelto::node_runtime
