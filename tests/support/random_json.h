// Random JSON values for shape tests of the service-item parsers: scalars of every kind, lists and
// objects whose member names come from a caller's vocabulary, nested a few levels deep.
#pragma once

#include <random>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace velmora::testing {

inline core::Json random_json(std::mt19937& random, const std::vector<std::string_view>& keys,
                              int depth = 0) {
  switch (random() % (depth > 4 ? 6 : 8)) {
    case 0:
      return nullptr;
    case 1:
      return static_cast<int>(random() % 3) - 1;
    case 2:
      return random() % 2 == 0;
    case 3:
      return 1.5;
    case 4:
      return "https://a.qpic.cn/p";
    case 5:
      return "";
    case 6: {
      core::Json list = core::Json::array();
      for (auto n = random() % 4; n > 0; --n) list.push_back(random_json(random, keys, depth + 1));
      return list;
    }
    default: {
      core::Json object = core::Json::object();
      for (auto n = random() % 6; n > 0; --n) {
        object[std::string(keys[random() % keys.size()])] = random_json(random, keys, depth + 1);
      }
      return object;
    }
  }
}

}  // namespace velmora::testing
