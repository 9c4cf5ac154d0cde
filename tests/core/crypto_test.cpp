/*
 * Checks hashing and Base64 against fixed answers, and the random generators by the shape of what
 * they return. Random output has no expected value, so those tests look at length, alphabet and
 * fixed positions, and some draw many times to catch repeats or symbols that never appear.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/errors.h"

namespace velmora::core {
namespace {

// Empty text passes, so callers check the length separately.
bool all_of(const std::string& text, std::string_view alphabet) {
  return text.find_first_not_of(alphabet) == std::string::npos;
}

constexpr std::string_view kHex = "0123456789abcdef";

TEST(Sha256Test, MatchesKnownVectors) {
  // The last input is built with an explicit length, since a plain literal would end at its zero
  // byte.
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\0\xff", 2),
       "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.size();

    // Fed in uneven blocks, including empty ones, the digest must not change.
    Sha256 incremental;
    std::size_t block = 0;
    for (std::size_t pos = 0; pos < c.input.size(); pos += block) {
      // Blocks run from 1 to 1000 bytes, so the loop always advances: position 0 gives 1, position
      // 1 gives 920, position 921 gives 400. substr cuts the last block to what is left.
      block = 1 + (pos * 7919) % 1000;
      incremental.update(std::string_view(c.input).substr(pos, block));
      incremental.update("");
    }
    // For the empty input the loop never runs, so this also covers a digest that was never fed.
    EXPECT_EQ(incremental.hex(), c.digest) << c.input.size();
  }
}

TEST(Sha256Test, IsSpentAfterHex) {
  Sha256 digest;
  digest.update("abc");
  // Reading the digest finishes it; after that both feeding and reading again must throw.
  digest.hex();
  EXPECT_THROW(digest.update("more"), ValueError);
  EXPECT_THROW(digest.hex(), ValueError);
}

TEST(RandomTest, Uuid4HasVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid4_hex();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_TRUE(all_of(id, kHex)) << id;
    // Without dashes, the version is the digit at index 12 and the variant the one at index 16,
    // whose top bits 10 allow only 8, 9, a and b.
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomTest, UrlSafeTokenIs43Base64UrlCharacters) {
  constexpr std::string_view kBase64Url =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<char> used;
  std::set<char> last;
  for (int i = 0; i < 300; ++i) {
    const std::string token = url_safe_token();
    // 42 symbols of 6 bits and a last one of 4 make 256 bits, or 32 bytes, without padding.
    ASSERT_EQ(token.size(), 43u);
    ASSERT_TRUE(all_of(token, kBase64Url)) << token;
    used.insert(token.begin(), token.end());
    last.insert(token.back());
  }
  // Every symbol shows up over 300 tokens; the last one carries 4 bits and 2 zero bits, so it
  // is always one of the 16 symbols whose value is a multiple of 4.
  EXPECT_EQ(used.size(), 64u);
  for (const char c : last) EXPECT_EQ(kBase64Url.find(c) % 4, 0u) << c;
}

TEST(RandomTest, RandomHexHasTheAskedLength) {
  // Odd counts matter because a byte gives two digits, so 7 digits need half of a fourth byte.
  for (const std::size_t count : {0u, 1u, 7u, 32u, 1001u}) {
    const std::string text = random_hex(count);
    EXPECT_EQ(text.size(), count);
    EXPECT_TRUE(all_of(text, kHex)) << text;
  }
  EXPECT_NE(random_hex(32), random_hex(32));
}

// RFC 4648's test vectors, padding included.
TEST(Base64Test, MatchesTheStandardVectors) {
  // The last case reaches the slash of the standard alphabet, which the URL-safe one replaces: ff
  // fe 00 splits into 63, 63, 56 and 0, giving //4A.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(base64(input), expected) << input;
}

}  // namespace
}  // namespace velmora::core
