// The mobile and history phases of a collection run: paging through the mobile feed, and reading
// the history notification feed page by page and then as fixed probes (offsets, year windows,
// feed variants), keeping each history page's cards as received in an evidence file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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
// "batch", "media" and "error" carry a message text.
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
};

// Up to 5 pages of the mobile feed, following its "attachinfo" cursor (never one twice). Raises
// ProtocolError kMobileShape when a page's "vFeeds" is not a list; a feed item of the wrong shape
// raises TypeError.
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
// writes them to evidence/{job}-{requests}.json before saving its records. ProtocolError
// kHistoryShape when the page's "data" is not an object holding a "data" list.
HistoryPage history_page(RunSteps& run, const core::Json& own, std::string_view phase);

// The whole history phase: up to 30 sequential pages, the offset probes, one window per year from
// `current_year` (0: this year in UTC) down to 2005, then the feed variants 1 to 3. Any error ends
// the phase where it happens.
void history_phase(RunSteps& run, int current_year = 0);

// Epoch seconds of 1 January of `year`, 00:00:00 UTC.
std::int64_t year_start(int year);

}  // namespace velmora::collect
