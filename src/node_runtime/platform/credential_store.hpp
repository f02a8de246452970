#pragma once
// The credential store the application is built with. Like the store it stands in
// for, an entry keeps its secret only inside the entry object that stored it: a
// fresh entry for the same service and account finds nothing.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelto::node_runtime::platform {

struct CredentialError {
  enum class Kind { NoEntry, Invalid };
  Kind kind = Kind::NoEntry;
  std::string message;
};

class CredentialEntry {
 public:
  // Fails only for an empty service or account.
  static std::expected<CredentialEntry, CredentialError> open(std::string_view service,
                                                              std::string_view account);

  std::expected<std::string, CredentialError> get_password() const;
  std::expected<void, CredentialError> set_password(std::string_view secret);

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  CredentialEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}
  std::string service_;
  std::string account_;
  std::optional<std::string> secret_;
};

}  // namespace pelto::node_runtime::platform
