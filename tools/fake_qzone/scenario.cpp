/*
 * Reads members of a scenario, each reader with its own treatment of missing and ill-typed values,
 * and computes two small derivations. The object, list and whole-number readers throw a
 * core::ValueError naming the member, while flag and number_member quietly use the fallback for a
 * wrong type. account_of builds on object_member and text_member, so a scenario without an account
 * still yields a complete one.
 */
#include "tools/fake_qzone/scenario.h"

#include "core/errors.h"
#include "core/text.h"

namespace velmora::fake_qzone {

using core::Json;

Account account_of(const Json& scenario) {
  const Json& account = object_member(scenario, "account");
  return Account{text_member(account, "uin", "00271828"),
                 text_member(account, "nickname", "鹿小葵"),
                 text_member(account, "p_skey", "pskey-fake-Qm9yZWFs"),
                 text_member(account, "skey", "@fakeSkey7")};
}

const Json& object_member(const Json& object, std::string_view key) {
  // A static, since the caller gets a reference that has to outlive this call.
  static const Json empty = Json::object();
  const Json* found = core::member(object, key);
  if (found == nullptr || found->is_null()) return empty;
  if (!found->is_object()) {
    throw core::ValueError("scenario: \"" + std::string(key) + "\" must be an object");
  }
  return *found;
}

const Json& list_member(const Json& object, std::string_view key) {
  static const Json empty = Json::array();
  const Json* found = core::member(object, key);
  if (found == nullptr || found->is_null()) return empty;
  if (!found->is_array()) {
    throw core::ValueError("scenario: \"" + std::string(key) + "\" must be a list");
  }
  return *found;
}

std::string text_member(const Json& object, std::string_view key, std::string_view fallback) {
  const Json* found = core::member(object, key);
  if (found == nullptr) return std::string(fallback);
  // An explicit null gives empty text, so a scenario can blank a value that the fallback would
  // otherwise fill in.
  if (found->is_null()) return {};
  return core::text_of(*found);
}

bool flag(const Json& object, std::string_view key, bool fallback) {
  const Json* found = core::member(object, key);
  return found == nullptr || !found->is_boolean() ? fallback : found->get<bool>();
}

double number_member(const Json& object, std::string_view key, double fallback) {
  const Json* found = core::member(object, key);
  return found == nullptr || !found->is_number() ? fallback : found->get<double>();
}

std::int64_t integer_member(const Json& object, std::string_view key, std::int64_t fallback,
                            std::int64_t low, std::int64_t high) {
  const Json* found = core::member(object, key);
  if (found == nullptr) return fallback;
  const std::string name = "scenario: \"" + std::string(key) + "\" ";
  if (!found->is_number_integer()) throw core::ValueError(name + "must be a whole number");
  const std::int64_t value = found->get<std::int64_t>();
  if (value < low || value > high) {
    throw core::ValueError(name + "must lie in " + std::to_string(low) + ".." +
                           std::to_string(high));
  }
  return value;
}

std::int64_t hash33(std::string_view value, std::int64_t seed) {
  // Masking to 31 bits at each step keeps hash * 33 far from overflowing 64 bits. With seed 0,
  // "ab" gives 97 and then 97 * 33 + 98 = 3299.
  std::uint64_t hash = static_cast<std::uint64_t>(seed);
  std::size_t pos = 0;
  while (pos < value.size()) hash = (hash * 33 + core::next_code_point(value, pos)) & 0x7fffffff;
  return static_cast<std::int64_t>(hash);
}

std::string from_base64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // bits takes in six bits per character and count says how many of them are not yet written. For
  // "TWE=" count goes 6, 12, 10: after 'W' the byte 'M' leaves 4 bits over, after 'E' the byte 'a'
  // leaves 2, and those last bits are dropped.
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=' || c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    const auto value = kAlphabet.find(c);
    if (value == std::string_view::npos) throw core::ValueError("scenario: invalid base64");
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // Bits already written stay above the wanted eight until they are shifted out, so the mask
      // is needed.
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

}  // namespace velmora::fake_qzone
