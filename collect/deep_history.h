// The deep history scan: the fixed plan of scan tasks (sequential paging, offset sweeps, half-year
// windows, feed variants, time cursors), the reading of feed pages into cards, and the scan that
// walks the plan page by page over many runs, checkpointed in the archive under STATE_KEY.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "core/time.h"
#include "protocol/endpoints.h"

namespace velmora::collect {

// Every date of the plan is read in this zone.
inline constexpr std::string_view ZONE = core::kDisplayZone;
// The name of the deep scan state in scan_checkpoints.
inline constexpr std::string_view STATE_KEY = "deep-history-v1";
// The path prefix of both history feeds, on either gateway.
inline constexpr std::string_view DOMAIN_PATH = "/proxy/domain/ic2.qzone.qq.com/cgi-bin/feeds/";
static_assert(DOMAIN_PATH.substr(14, protocol::FEEDS_BACKEND.size()) == protocol::FEEDS_BACKEND);

inline constexpr int kDefaultTargetYear = 2005;
inline constexpr std::int64_t kDefaultMaxOffset = 25000;

// The scan tasks, in task order, for the moment `now` (absent: the current time): sequential
// paging, the offset sweeps up to `max_offset`, half-year windows from the year of `now` down to
// `target_year`, the "set" and "scope" variants, and the time cursors (`now`, then every quarter
// start back to `target_year` that is not later than `now`). Each task is an object with "label",
// "params", "pages", "kind" ("feeds2" or "feeds3") and "sparse". Depends on nothing but its
// arguments.
core::Json plan(int target_year = kDefaultTargetYear, std::int64_t max_offset = kDefaultMaxOffset,
                std::optional<core::Micros> now = std::nullopt);

// The rank (0 to 9) of a task: sorting stably by it gives the plan's order. Reads "label" and
// "kind"; a task without them ranks as a half-year window (7).
int task_order(const core::Json& task);

// Messages of page_cards' failures.
inline constexpr std::string_view kNotAnObject = "深度历史响应不是对象";
inline constexpr std::string_view kNotCardText = "深度历史接口返回了非卡片文本";
inline constexpr std::string_view kUnknownShape = "未识别的深度历史接口结构";

// The cards of one feed page and its "hasMoreFeeds" (absent when the page has none).
struct FeedPage {
  core::Json cards = core::Json::array();
  std::optional<core::Json> more;
};

// Reads a decoded page of either history feed into cards: every "html" text of an object, and
// every text met under "data", "main", "feeds" or "items", split into its `li.f-single` elements
// (each card a copy of the object that held the text, "html" replaced by the element's markup).
// ProtocolError kNotAnObject, kUnknownShape when nothing on the page looks like a card list, and
// kNotCardText for a non-blank text without markup where cards belong. Walks without recursion.
FeedPage page_cards(const core::Json& data);

}  // namespace velmora::collect
