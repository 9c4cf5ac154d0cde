// The mobile and history phases of a collection run: paging through the mobile feed, and reading
// the history notification feed page by page and then as fixed probes (offsets, year windows,
// feed variants), keeping each history page's cards as received in an evidence file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/net.h"
#include "protocol/endpoints.h"

namespace velmora::collect {

// notify(kind, value): "progress" carries an object with "stage" (and "done", "total"); "status",
// "batch", "media" and "error" carry a message text; "skipped" carries the issue line of one item
// that its parser could not read (unreadable_line), which the run adds with skip_item instead of
// passing it on.
using Notify = std::function<void(const std::string& kind, const core::Json& value)>;
// The run's paced and budgeted fetch of one page, decoded. Raises Stopped, ProtocolError or an
// HTTP client error.
using Request = std::function<core::Json(std::string_view url, const core::Params& params)>;
// Stores one batch: null entries (items that gave no record) are dropped, `cursor` goes into the
// job row.
using Save = std::function<void(const core::Json& records, const core::Json& cursor)>;

// The mobile feed.
inline constexpr std::string_view MOBILE_FEED = "https://mobile.qzone.qq.com/get_feeds";
static_assert(MOBILE_FEED.substr(8, protocol::MOBILE_HOST.size()) == protocol::MOBILE_HOST);

// Messages of the phases' own failures, shown to the user after the phase's prefix.
inline constexpr std::string_view kMobileShape = "移动端互动结构异常，已跳过此来源";
inline constexpr std::string_view kHistoryShape = "历史接口结构与已知版本不同，未将其当作空页";

// What a phase sees of its run: who collects, the run's steps, and the counters and issues the
// phases add to. Owned by the run's thread.
struct RunSteps {
  std::string uin;         // QQ number
  std::int64_t token = 0;  // sent as "g_tk"
  std::string job;         // the run's job identifier
  std::filesystem::path account;
  Request request;  // raises `requests` before each fetch
  Save save;
  Notify notify;

  std::int64_t requests = 0;   // fetches issued by the run, failed ones included
  std::int64_t raw_cards = 0;  // cards received by the history phase
  std::vector<std::string> issues;
  std::set<std::string> visible_ids;  // source ids of the visible records read in this run

  // Adds the issue line of one unreadable item: the first kNamedSkips by name, every later one
  // counted in a single line after them, so that a page of broken items cannot flood the report.
  void skip_item(std::string line);

 private:
  std::int64_t skipped_ = 0;      // unreadable items of this run
  std::size_t skipped_line_ = 0;  // where the count of the unnamed ones stands in `issues`
};

// How many unreadable items a run names in its issues; the rest are counted.
inline constexpr std::int64_t kNamedSkips = 20;

// Runs `parse`, the parser of one service item. A TypeError (the item is not the shape the parser
// reads) or a ValueError (a value it cannot take) costs that item alone: its kind is returned, and
// the caller skips the item. Absent when `parse` returned; every other error passes (Stopped, the
// network's, the archive's).
std::optional<std::string> unreadable(const std::function<void()>& parse);

// The issue line of an item that its parser could not read, in one form for every source:
// "{source}：{place}（编号 {id}）无法读取（{kind}），已跳过", the identifier part left out when
// `id` is empty; `place` says where the item stood ("第 3 条", "第 2 页第 3 条"). The identifier is
// service text and is cut to 64 characters.
std::string unreadable_line(std::string_view source, std::string_view place, std::string_view id,
                            std::string_view kind);

// The text of the string or number at `path` below `item` (objects all the way), or empty text:
// an unreadable item's identifier where one can be seen.
std::string item_id(const core::Json& item, std::initializer_list<std::string_view> path);

// Up to 5 pages of the mobile feed, following its "attachinfo" cursor (never one twice). Raises
// ProtocolError kMobileShape when a page's "vFeeds" is not a list; a feed item that cannot be read
// is skipped with its issue line ("移动端互动：第 P 页第 N 条…") and the rest of its page is saved.
void mobile_phase(RunSteps& run);

// One history page as read: the cards exactly as received and the page's "hasMoreFeeds" (absent
// when the page has none).
struct HistoryPage {
  core::Json cards = core::Json::array();
  std::optional<core::Json> more;
};

// The query of one history page: the base set with `own` (an object of integers) put in place of
// the same keys, so the order never changes. Keys not in the base set go to the end.
core::Params history_params(const RunSteps& run, const core::Json& own);

// Fetches and stores one history page under the label `phase`: counts its cards as raw cards,
// writes them to evidence/{job}-{requests}.json before saving its records; a card that cannot be
// read is skipped with its issue line ("历史互动：{phase} 页…第 N 条…"). ProtocolError
// kHistoryShape when the page's "data" is not an object holding a "data" list.
HistoryPage history_page(RunSteps& run, const core::Json& own, std::string_view phase);

// The whole history phase: up to 30 sequential pages, the offset probes, one window per year from
// `current_year` (0: this year in UTC) down to 2005, then the feed variants 1 to 3. Any error ends
// the phase where it happens.
void history_phase(RunSteps& run, int current_year = 0);

// Epoch seconds of 1 January of `year`, 00:00:00 UTC.
std::int64_t year_start(int year);

}  // namespace velmora::collect
