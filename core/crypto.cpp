/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, in one call or block by block, and
 * shapes bytes from RAND_bytes into hex identifiers and URL-safe tokens, with a standard base64
 * encoder beside them. The random values start in random_bytes; digests and hex identifiers leave
 * through to_hex. A block-wise digest takes its update calls first and then a single hex call,
 * after which both throw ValueError. OpenSSL failures surface as IOError.
 */
#include "core/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "core/errors.h"

namespace velmora::core {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string to_hex(const unsigned char* bytes, std::size_t count) {
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // High nibble first: 0xA7 becomes "a7".
    text += kHexDigits[bytes[i] >> 4];
    text += kHexDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  // RAND_bytes takes an int; draw large requests in slices.
  for (std::size_t done = 0; done < count;) {
    const std::size_t slice = std::min<std::size_t>(count - done, INT_MAX);
    // Any result but 1 throws, so a caller never receives the zero fill as if it were random.
    if (RAND_bytes(data + done, static_cast<int>(slice)) != 1) {
      throw IOError("random number generator failed");
    }
    done += slice;
  }
  return bytes;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

EVP_MD_CTX* as_ctx(void* ctx) {
  return static_cast<EVP_MD_CTX*>(ctx);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw IOError("SHA-256 failed");
  }
  return to_hex(digest.data(), length);
}

std::string uuid4_hex() {
  std::string bytes = random_bytes(16);
  // Version 4 in the high nibble of byte 6, variant 10xx in the top bits of byte 8.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  // 0xFF becomes 0x3F, then 0xBF: the 17th hex digit is one of 8, 9, a or b.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the unsigned casts a byte above 0x7F could sign-extend and spoil its neighbours'
    // bits.
    const std::uint32_t group = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 0x3F];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // The missing bytes count as zero: "M" (0x4D) gives indexes 19 and 16, so "TQ==".
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::string url_safe_token() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string bytes = random_bytes(32);
  std::string token;
  token.reserve(43);
  std::uint32_t bits = 0;
  int pending = 0;
  for (const char byte : bytes) {
    // At most 4 unread bits wait here, so 12 matter after the shift; older ones may fall off the
    // top. The 256 bits make 42 characters and leave 4 bits for the 43rd.
    bits = (bits << 8) | static_cast<unsigned char>(byte);
    pending += 8;
    while (pending >= 6) {
      pending -= 6;
      token += kAlphabet[(bits >> pending) & 0x3F];
    }
  }
  // The last partial group, padded with zero bits; no '=' padding.
  if (pending > 0) token += kAlphabet[(bits << (6 - pending)) & 0x3F];
  return token;
}

std::string random_hex(std::size_t count) {
  // Rounded up for odd counts: 5 draws 3 bytes, whose 6 digits are cut to 5 below.
  const std::string bytes = random_bytes((count + 1) / 2);
  std::string text = to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  text.resize(count);
  return text;
}

Sha256::Sha256() : ctx_(nullptr) {
  // The destructor does not run when a constructor throws, so this pointer frees the context until
  // release().
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw IOError("SHA-256 failed to start");
  }
  ctx_ = ctx.release();
}

Sha256::~Sha256() {
  // Null after hex(), which EVP_MD_CTX_free accepts.
  EVP_MD_CTX_free(as_ctx(ctx_));
}

void Sha256::update(std::string_view bytes) {
  if (ctx_ == nullptr) throw ValueError("SHA-256 already finished");
  if (EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size()) != 1) {
    throw IOError("SHA-256 failed");
  }
}

std::string Sha256::hex() {
  if (ctx_ == nullptr) throw ValueError("SHA-256 already finished");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(as_ctx(ctx_));
  // Cleared before finalising, so the context is freed once and the object is spent even if that
  // fails.
  ctx_ = nullptr;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
    throw IOError("SHA-256 failed");
  }
  return to_hex(digest.data(), length);
}

}  // namespace velmora::core
