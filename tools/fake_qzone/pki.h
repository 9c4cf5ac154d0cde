// The fake service's throw-away PKI: a CA and one server certificate whose names cover every
// host of the service (each wildcard level listed, since "*.qq.com" does not cover
// "user.qzone.qq.com"). Made fresh in memory at each start; nothing of it outlives the process.
#pragma once

#include <string>
#include <vector>

namespace velmora::fake_qzone {

// The DNS names and wildcards the server certificate lists.
const std::vector<std::string>& service_names();

struct TestPki {
  std::string ca_pem;    // the CA certificate a client adds to its trusted CAs
  std::string cert_pem;  // the server certificate, signed by the CA
  std::string key_pem;   // the server's private key
};

// A new CA and server certificate (ECDSA P-256, valid from an hour ago for 30 days). Throws
// std::runtime_error when OpenSSL fails.
TestPki make_test_pki();

}  // namespace velmora::fake_qzone
