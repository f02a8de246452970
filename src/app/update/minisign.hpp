#pragma once
// Signature checks in minisign's key and signature format: the file signature (Ed25519 over the
// BLAKE2b-512 of the file, or over the file itself in the legacy form) and the trusted
// comment's signature, both under one public key.

#include <expected>
#include <string>
#include <string_view>

namespace pelto::app::update {

// `public_key` is the Base64 text of a minisign public-key file, `signature` the Base64 text of
// a .minisig file, as the update settings and release descriptions carry them.
std::expected<void, std::string> verify_minisign(std::string_view public_key,
                                                 std::string_view signature, std::string_view data);

// The same with the files' own texts.
std::expected<void, std::string> verify_minisign_text(std::string_view public_key_file,
                                                      std::string_view signature_file,
                                                      std::string_view data);

}  // namespace pelto::app::update
