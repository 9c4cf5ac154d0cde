// Reading the scenario a fake service answers from: typed member access with errors that name the
// member, the signed-in account, and the service's own small derivations (hash33, base64).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace velmora::fake_qzone {

// The signed-in user of a scenario ("account"), defaults filled in.
struct Account {
  std::string uin;  // digits; leading zeros kept
  std::string nickname;
  std::string p_skey;
  std::string skey;
};
Account account_of(const core::Json& scenario);

// Member `key` as an object; an empty object when absent or null. core::ValueError naming `key`
// when it is something else.
const core::Json& object_member(const core::Json& object, std::string_view key);
// Member `key` as a list; an empty list when absent or null; ValueError otherwise.
const core::Json& list_member(const core::Json& object, std::string_view key);
// The text of member `key` (numbers in decimal); `fallback` when absent, empty text for null.
std::string text_member(const core::Json& object, std::string_view key, std::string_view fallback);
// Member `key` when it is a boolean, else `fallback`.
bool flag(const core::Json& object, std::string_view key, bool fallback);
// Member `key` when it is a number, else `fallback`.
double number_member(const core::Json& object, std::string_view key, double fallback);
// Member `key` as a whole number in [low, high]; `fallback` when absent; ValueError otherwise.
std::int64_t integer_member(const core::Json& object, std::string_view key, std::int64_t fallback,
                            std::int64_t low, std::int64_t high);

// The service's token hash: for each code point, hash = (hash * 33 + code point) & 0x7fffffff.
// Written here again rather than borrowed from the client, so that a client fault shows.
std::int64_t hash33(std::string_view value, std::int64_t seed);

// Standard base64 (padding optional, white space skipped); ValueError on any other character.
std::string from_base64(std::string_view text);

}  // namespace velmora::fake_qzone
