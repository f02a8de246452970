#include "tests/support/websocket/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

namespace pelto::test {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

std::string openssl_error(std::string_view what) {
  std::string out(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

KeyPtr make_key() { return KeyPtr(EVP_EC_gen("P-256")); }

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Builds a certificate for `key` with the given subject CN; signed by
// `issuer_key` as `issuer` (or self-signed when issuer is null).
std::expected<CertPtr, std::string> make_cert(EVP_PKEY* key, const char* cn, bool is_ca,
                                              X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("X509_new"));
  X509_set_version(cert.get(), X509_VERSION_3);

  // Random serials keep certificates of one run distinct for any cache that keys on them.
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, Free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())))
    return std::unexpected(openssl_error("serial"));

  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("pelto tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* issuer_cert = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));

  bool ok = true;
  if (is_ca) {
    ok = add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  } else {
    ok = add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE") &&
         add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature") &&
         add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth") &&
         add_ext(cert.get(), issuer_cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  }
  if (ok && issuer)
    ok = add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (!ok) return std::unexpected(openssl_error("certificate extensions"));

  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0)
    return std::unexpected(openssl_error("X509_sign"));
  return cert;
}

std::string bio_string(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return bio_string(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  return bio_string(bio.get());
}

std::expected<TestCa, std::string> build(bool untrusted) {
  KeyPtr ca_key = make_key();
  KeyPtr server_key = make_key();
  if (!ca_key || !server_key) return std::unexpected(openssl_error("EVP_EC_gen"));
  auto ca = make_cert(ca_key.get(), "pelto test CA", true, nullptr, nullptr);
  if (!ca) return std::unexpected(ca.error());
  auto server = untrusted
                    ? make_cert(server_key.get(), "127.0.0.1", false, nullptr, nullptr)
                    : make_cert(server_key.get(), "127.0.0.1", false, ca->get(), ca_key.get());
  if (!server) return std::unexpected(server.error());
  TestCa out{cert_pem(ca->get()), cert_pem(server->get()), key_pem(server_key.get())};
  if (out.ca_pem.empty() || out.cert_pem.empty() || out.key_pem.empty())
    return std::unexpected(openssl_error("PEM encoding"));
  return out;
}

}  // namespace

std::expected<TestCa, std::string> TestCa::generate() { return build(false); }

std::expected<TestCa, std::string> TestCa::generate_untrusted() { return build(true); }

std::filesystem::path TestCa::write_ca_file(const std::filesystem::path& dir) const {
  std::filesystem::path path = dir / "ca.pem";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << ca_pem;
  out.close();
  if (!out) return {};
  return path;
}

}  // namespace pelto::test
