/*
 * Builds a CA and one server certificate in memory with OpenSSL and returns them with the server's
 * key as PEM text. make_test_pki generates the CA key and a certificate that names itself as
 * issuer, then a second key and a certificate issued by that CA. Both certificates start in
 * new_cert, get their extensions from add_extension and are signed last, because a signature
 * covers only what is in the certificate when it is made. A failed require throws, and the
 * unique_ptr aliases then free whatever was built so far.
 */
#include "tools/fake_qzone/pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace velmora::fake_qzone {
namespace {

// Wraps an OpenSSL free function in a stateless deleter type, so that a unique_ptr releases its
// object on every way out, exceptions included.
template <auto free_function>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    free_function(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation failed");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  // The context tells OpenSSL whose keys "hash" and "keyid" values are taken from, so the
  // subject's public key has to be set before this is called. For the CA, issuer and cert are the
  // same object.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  require(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension refused");
}

Cert new_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  Cert cert(X509_new());
  require(cert != nullptr, "no certificate");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  require(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[16];
  require(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // With the top bit clear, the DER integer needs no extra leading zero byte and stays within 16
  // bytes.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, Deleter<BN_free>> number(BN_bin2bn(serial, sizeof serial, nullptr));
  require(number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())), "serial");
  // A client whose clock runs up to an hour behind still finds the certificate valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  require(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("Velmora fake service"),
                                     -1, -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(
                  name, "CN", MBSTRING_ASC,
                  reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
          "subject");
  // A null issuer makes the certificate name itself, which is how the CA comes about.
  require(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1,
          "issuer");
  require(X509_set_pubkey(cert.get(), key) == 1, "public key");
  return cert;
}

std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  require(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  // The BIO keeps ownership of data, so the bytes are copied into the string before bio is freed
  // on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher and password mean that the key is written unencrypted.
  require(
      bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
      "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

const std::vector<std::string>& service_names() {
  static const std::vector<std::string> names = {
      "qq.com",         "*.qq.com",
      "*.qzone.qq.com", "*.ptlogin2.qq.com",
      "*.store.qq.com", "*.photo.store.qq.com",
      "qpic.cn",        "*.qpic.cn",
      "*.psc.qpic.cn",  "gtimg.cn",
      "*.gtimg.cn",     "qlogo.cn",
      "*.qlogo.cn",     "example.com",
      "*.example.com",  "localhost",
  };
  return names;
}

TestPki make_test_pki() {
  const Key ca_key = new_key();
  const Cert ca = new_cert(ca_key.get(), "Velmora fake service CA", nullptr);
  // pathlen:0 lets this CA sign end certificates but no further CA below it.
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  require(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

  const Key key = new_key();
  const Cert cert = new_cert(key.get(), "qq.com", ca.get());
  std::string names;
  // The value grows as "DNS:qq.com,DNS:*.qq.com" and so on; only the first name goes without a
  // comma.
  for (const auto& name : service_names()) names += (names.empty() ? "DNS:" : ",DNS:") + name;
  names += ",IP:127.0.0.1";
  add_extension(cert.get(), ca.get(), NID_subject_alt_name, names);
  add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca.get(), NID_subject_key_identifier, "hash");
  // This copies the CA's subject key identifier, so the CA must already have that extension.
  add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, not the server's own. X509_sign returns the signature's size, hence
  // the test for more than zero.
  require(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signature");

  return TestPki{pem_of(ca.get()), pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace velmora::fake_qzone
