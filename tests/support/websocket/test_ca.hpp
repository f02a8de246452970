#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pelto::test {

// Certificates made fresh for each test run, so no key material lives in the repo.
struct TestCa {
  std::string ca_pem;    // the certificate a client should trust
  std::string cert_pem;  // the server certificate (IP:127.0.0.1, DNS:localhost)
  std::string key_pem;   // the server's private key

  // A CA and a server certificate it signed.
  static std::expected<TestCa, std::string> generate();
  // A self-signed server certificate; `ca_pem` is an unrelated CA, so a client
  // trusting it (or the system store) must still refuse the server.
  static std::expected<TestCa, std::string> generate_untrusted();

  // Writes `ca_pem` to dir/"ca.pem" and returns that path (empty on failure).
  std::filesystem::path write_ca_file(const std::filesystem::path& dir) const;
};

}  // namespace pelto::test
