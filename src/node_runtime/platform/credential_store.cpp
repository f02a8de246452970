#include "node_runtime/platform/credential_store.hpp"

#include <utility>

namespace pelto::node_runtime::platform {

std::expected<CredentialEntry, CredentialError> CredentialEntry::open(std::string_view service,
                                                                      std::string_view account) {
  if (service.empty() || account.empty()) {
    return std::unexpected(
        CredentialError{CredentialError::Kind::Invalid, "service and account must not be empty"});
  }
  return CredentialEntry(std::string(service), std::string(account));
}

std::expected<std::string, CredentialError> CredentialEntry::get_password() const {
  if (!secret_) {
    return std::unexpected(CredentialError{CredentialError::Kind::NoEntry,
                                           "No matching entry found in secure storage"});
  }
  return *secret_;
}

std::expected<void, CredentialError> CredentialEntry::set_password(std::string_view secret) {
  secret_ = std::string(secret);
  return {};
}

}  // namespace pelto::node_runtime::platform
