// Digests and randomness: SHA-256 as hex, random identifiers and tokens from the system's CSPRNG.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::core {

// SHA-256 of the bytes, as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);
// A random version-4 UUID as 32 lower-case hexadecimal characters, without dashes.
std::string uuid4_hex();
// 32 random bytes in URL-safe base64 without padding (43 characters).
std::string url_safe_token();
// Standard base64 with '=' padding (data URLs).
std::string base64(std::string_view bytes);

// `count` random lower-case hexadecimal characters.
std::string random_hex(std::size_t count);

// Incremental SHA-256 for data that arrives in blocks.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest as hex; the object is spent afterwards.
  std::string hex();

 private:
  void* ctx_;  // EVP_MD_CTX; OpenSSL stays out of this header
};

}  // namespace velmora::core
