// The deep history scan: the fixed plan of scan tasks (sequential paging, offset sweeps, half-year
// windows, feed variants, time cursors), the reading of feed pages into cards, and the scan that
// walks the plan page by page over many runs, checkpointed in the archive under STATE_KEY.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/sqlite.h"
#include "archive/storage.h"
#include "collect/deep_scan.h"
#include "collect/phases.h"
#include "core/html.h"
#include "core/json.h"
#include "core/time.h"
#include "protocol/endpoints.h"
#include "protocol/online.h"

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
  // One per card, in the same order: the tree core::parse_html builds from the card's "html" when
  // reading the page gave it without a second parse, else null. For records::record.
  std::vector<std::unique_ptr<core::HtmlNode>> trees;
};

// Reads a decoded page of either history feed into cards: every "html" text of an object, and
// every text met under "data", "main", "feeds" or "items", split into its `li.f-single` elements
// (each card a copy of the object that held the text, "html" replaced by the element's markup),
// with the cards' trees where they come without parsing again.
// ProtocolError kNotAnObject, kUnknownShape when nothing on the page looks like a card list, and
// kNotCardText for a non-blank text without markup where cards belong. Walks without recursion.
FeedPage page_cards(const core::Json& data);

// Messages with which the scan stops (besides a refusal's, which starts with kRefusedPrefix).
inline constexpr std::string_view kRefusedPrefix = "QQ拒绝历史请求，已保留断点；请稍后重试。";
inline constexpr std::string_view kThreeFailures =
    "连续三个分段请求失败，已暂停并保存断点，避免重复空转；稍后可继续。";
inline constexpr std::string_view kRetryPending =
    "本轮可访问分段已扫描，仍有失败分段待重试；断点已保留。";

// The deep scan state stored under STATE_KEY, or absent when there is none. Reads through any
// connection, the read-only ones of the HTTP API included; the state is written whole in one
// transaction, so a reader sees it before or after a page, never between. ValueError when the
// stored payload is not a JSON object; DatabaseError from SQLite.
std::optional<core::Json> load_state(archive::Connection& db);
std::optional<core::Json> load_state(archive::Archive& archive);

// Stores `state` under STATE_KEY in a transaction of its own, replacing an earlier one.
void persist(archive::Archive& archive, const core::Json& state);

// Who the scan collects for: the QQ number and the session token sent as "g_tk".
struct ScanAccount {
  std::string uin;
  std::int64_t token = 0;
};

// Works through the stored task list (a fresh plan when there is none or it is complete), one
// page at a time through `request` on H5_HOST, else WEB_HOST: writes each page's trace file
// (evidence/deep/{job}-{requests}.json, mode 0600), saves its records with `save`, then persists
// the state that moves past it. A segment that fails on both gateways is kept for a retry pass.
// Returns the state when the list is passed. Stopped from `request` passes through with the last
// persisted state standing; ProtocolError for a refusal (the page stays current), for three failed
// segments in a row (kThreeFailures) and when the retry pass is set up (kRetryPending). A card
// that cannot be classified (TypeError, ValueError) is skipped: counted under "rejected" as
// "unreadable" and named through notify("skipped", line). Errors of `save` pass through.
core::Json scan(archive::Archive& archive, const ScanAccount& account, const Request& request,
                const Save& save, const Notify& notify, const std::string& job);
// The same for the logged-in session `qq` (ValueError when it has no account).
core::Json scan(archive::Archive& archive, protocol::QQSession& qq, const Request& request,
                const Save& save, const Notify& notify, const std::string& job);

// The scan as the collection run's deep-mode hook.
DeepScan deep_scan_hook();

// Why a deep run into the account folder `account` could not start now, or absent when it can:
// another collection holds the account, or its stored state cannot be read. Checked before a
// login, so that nobody scans a QR code for a run that would stop at once. Creates no folder or
// archive (only the lock file of an existing account folder).
std::optional<std::string> deep_refusal(const std::filesystem::path& account);

}  // namespace velmora::collect
