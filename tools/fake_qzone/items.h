// The service's content as the fake generates it from a scenario: mood-list items, mobile feed
// items and history cards shaped as the real service writes them, and the photos they name (each
// photo one family of URLs on a photo host, one per size marker).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "tools/fake_qzone/scenario.h"

namespace velmora::fake_qzone {

// One history feed entry: the card as served, and the feed variant ("set") that lists it.
struct HistoryCard {
  core::Json card;
  std::int64_t set = 0;
  std::int64_t time = -1;     // the card's abstime as a number, -1 when it has none
  std::int64_t scope = 1;     // the "feeds2" scope that lists it
  std::string feed = "both";  // which feeds list it: "both", "feeds2" or "feeds3"
};

struct Content {
  std::vector<core::Json> moods;  // the mood list, newest first
  // The mobile feed: generated items paged by `mobile_per_page`, or the scenario's own pages.
  std::vector<core::Json> mobile_items;
  std::size_t mobile_per_page = 10;
  std::vector<core::Json> mobile_pages;  // explicit "data" objects; used when not empty
  std::vector<HistoryCard> cards;
  // Generated photos by key: the full-size image spec (its seed is the key).
  std::map<std::string, core::Json, std::less<>> photos;
};

// Builds the content of `scenario` ("moods", "mobile", "history", "friends"). Throws
// core::ValueError naming the member when one has the wrong shape.
Content generate_content(const core::Json& scenario, const Account& account);

// The tid of generated mood `index` (0-based, newest first): 24 lower-case hexadecimal characters.
std::string generated_tid(std::size_t index);

// The URL of generated photo `key` at size `marker` ('q', 'b', 'm', 's'), as the scenario's
// "moods" settings place it: "<scheme>://<host>/psc?/V<key>/<marker>&ek=1&kp=1&pt=0".
std::string generated_photo_url(const core::Json& scenario, std::string_view key, char marker);

// The key and size marker of a generated-photo request target ("/psc?/V<key>/<marker>&..."), or
// false when the target has another shape.
bool parse_photo_target(std::string_view target, std::string& key, char& marker);

}  // namespace velmora::fake_qzone
