/*
 * Answers the requests for moods, the mobile feed and the two history feeds from a scenario and
 * its generated content. data_answer() recognises the endpoint, counts the request, checks the
 * login, builds the normal page, and then lets the first matching fault change it. check_data()
 * has to accept the scenario first, since the page and fault code reads many members without
 * testing their type again. Nothing is kept here between requests: request numbers, fault counts
 * and earlier pages come from the Counter and PageMemory that the caller passes in.
 */
#include "tools/fake_qzone/data.h"

#include <algorithm>
#include <cstdio>

#include "core/errors.h"

namespace velmora::fake_qzone {
namespace {

using core::Json;

// The real hosts and paths, written out rather than borrowed from the client.
constexpr std::string_view kWebHost = "user.qzone.qq.com";
constexpr std::string_view kH5Host = "h5.qzone.qq.com";
constexpr std::string_view kMobileHost = "mobile.qzone.qq.com";
constexpr std::string_view kMoodsPath =
    "/proxy/domain/taotao.qq.com/cgi-bin/emotion_cgi_msglist_v6";
constexpr std::string_view kFeedsPath =
    "/proxy/domain/ic2.qzone.qq.com/cgi-bin/feeds/feeds2_html_pav_all";
constexpr std::string_view kFeeds3Path =
    "/proxy/domain/ic2.qzone.qq.com/cgi-bin/feeds/feeds3_html_more";
constexpr std::string_view kMobilePath = "/get_feeds";
// JSON has no undefined, so this marker string stands for it inside a Json value and json5_text()
// prints the bare word. The leading control byte keeps it apart from ordinary text.
constexpr std::string_view kUndefined = "\x01undefined";
// mobile_page() writes this prefix into "attachinfo" and looks for it in the "res_attach" that
// comes back.
constexpr std::string_view kAttachPrefix = "attach_offset=";

// The two history feeds share the scenario's "history" (cards, faults and request numbers).
enum class Endpoint { kMoods, kMobile, kHistory, kHistory3 };

// The name is at once the scenario's section and part of the counter keys. As both history feeds
// give "history", a feeds2 request followed by a feeds3 request are numbers 1 and 2 of one series.
const char* name_of(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::kMoods:
      return "moods";
    case Endpoint::kMobile:
      return "mobile";
    case Endpoint::kHistory:
    case Endpoint::kHistory3:
      return "history";
  }
  return "";
}

// Host and path must match exactly. With nullopt, data_answer() gives no answer and leaves the
// request to its caller.
std::optional<Endpoint> endpoint_of(const LoggedRequest& req) {
  if (req.host == kWebHost && req.path == kMoodsPath) return Endpoint::kMoods;
  if ((req.host == kWebHost || req.host == kH5Host) && req.path == kFeedsPath) {
    return Endpoint::kHistory;
  }
  if ((req.host == kWebHost || req.host == kH5Host) && req.path == kFeeds3Path) {
    return Endpoint::kHistory3;
  }
  if (req.host == kMobileHost && req.path == kMobilePath) return Endpoint::kMobile;
  return std::nullopt;
}

std::int64_t int_param(const LoggedRequest& req, std::string_view name, std::int64_t fallback) {
  const auto value = req.param(name);
  // At most 15 digits fit easily into 64 bits, so stoll cannot overflow. A sign, a blank or a
  // longer number gives the fallback, so what is parsed is never negative.
  if (!value || value->empty() || value->size() > 15 ||
      value->find_first_not_of("0123456789") != std::string::npos) {
    return fallback;
  }
  return std::stoll(*value);
}

// ---- envelopes ----

std::string json5_string(std::string_view text) {
  // Builds a single-quoted script string. Markup characters are written as hex escapes, so <a
  // href="x"> becomes '\x3Ca href=\x22x\x22>', and a reader has to undo the escapes before it
  // finds any tag.
  std::string out = "'";
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\x3C";
        break;
      case '"':
        out += "\\x22";
        break;
      default:
        // The cast matters where char is signed: the bytes of UTF-8 text would be negative there
        // and be escaped as control characters. They pass through unchanged instead.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "'";
}

// Decides whether an object key may stand without quotes. Only ASCII letters, digits, _ and $
// count, and a leading digit means quotes: msg_1 stays bare, 1st becomes '1st'.
bool is_identifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
  });
}

// The outer form of one reply, fixed before the content is known, so that refusals and faults are
// wrapped just as the normal page is.
struct Page {
  Endpoint endpoint;
  std::string callback;  // the JSONP callback; empty for bare JSON
  bool json5 = false;
};

std::string wrap(const Page& page, const std::string& payload) {
  if (page.callback.empty()) return payload;
  return page.callback + "(" + payload + ");";
}

std::string envelope(const Page& page, const Json& object) {
  return wrap(page, page.json5 ? json5_text(object) : core::dump_line(object));
}

std::string content_type(const Page& page) {
  return page.callback.empty() ? "application/json; charset=utf-8"
                               : "application/javascript; charset=utf-8";
}

// The status stays at 200, so a refusal built with this is told from a good page by its "code" and
// not by HTTP.
Reply page_reply(const Page& page, const Json& object) {
  Reply reply;
  reply.content_type = content_type(page);
  reply.set_body(envelope(page, object));
  return reply;
}

// An HTML page with status 200 where the client expects data, as when a session has ended.
Reply login_page() {
  Reply reply;
  reply.content_type = "text/html; charset=utf-8";
  reply.set_body(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>QQ空间-分享生活，留住感动</title>"
      "</head><body><div id=\"login_div\">请登录</div>"
      "<script src=\"https://qzonestyle.gtimg.cn/qzone/v8/login.js\"></script></body></html>");
  return reply;
}

// `code` is used twice and so is copied, not moved. Both arguments are Json, so a fault can send a
// code or message of another type.
Json refusal(Json code, Json message) {
  Json object{{"code", code}, {"subcode", code}, {"message", std::move(message)}, {"default", 0}};
  return object;
}

// ---- login ----

bool logged_in(const LoggedRequest& req, const Account& account) {
  // Three things must agree: the p_skey cookie, the uin cookie with an "o" in front, and g_tk, the
  // decimal hash33 of p_skey from the seed 5381. A missing cookie or parameter equals no text and
  // so fails.
  return req.cookie("p_skey") == account.p_skey && req.cookie("uin") == "o" + account.uin &&
         req.param("g_tk") == std::to_string(hash33(account.p_skey, 5381));
}

// ---- normal pages ----

// The list member of a page, for the faults that remove or replace it.
Json& list_of(Endpoint endpoint, Json& page) {
  // operator[] creates a missing member, so this also gives a place to write to when the moods
  // page has left out "msglist".
  if (endpoint == Endpoint::kMoods) return page["msglist"];
  if (endpoint == Endpoint::kMobile) return page["data"]["vFeeds"];
  if (endpoint == Endpoint::kHistory3) return page["data"]["html"];
  return page["data"]["data"];
}

void drop_list(Endpoint endpoint, Json& page) {
  if (endpoint == Endpoint::kMoods) page.erase("msglist");
  if (endpoint == Endpoint::kMobile) page["data"].erase("vFeeds");
  if (endpoint == Endpoint::kHistory) page["data"].erase("data");
  if (endpoint == Endpoint::kHistory3) page["data"].erase("html");
}

// Cuts rows from pos onwards, num at most. With 50 moods, pos=40 and num=20 give the last 10 rows,
// and pos=60 gives none.
Json moods_page(const LoggedRequest& req, const Json& settings, const Account& account,
                const Content& content) {
  const auto pos = static_cast<std::size_t>(std::max<std::int64_t>(0, int_param(req, "pos", 0)));
  const auto num = static_cast<std::size_t>(int_param(req, "num", 20));
  Json rows = Json::array();
  for (std::size_t i = pos; i < content.moods.size() && i - pos < num; ++i) {
    rows.push_back(content.moods[i]);
  }
  Json page{{"code", 0}, {"subcode", 0}, {"message", ""}, {"default", 0}};
  // Taken before the rows are moved into the page, because "num" is still needed afterwards.
  const std::size_t count = rows.size();
  // "end_msglist" matters only for a page without rows: "list" sends an empty list, "null" sends
  // null, and "absent" leaves the member out.
  if (count > 0 || text_member(settings, "end_msglist", "list") == "list") {
    page["msglist"] = std::move(rows);
  } else if (text_member(settings, "end_msglist", "list") == "null") {
    page["msglist"] = nullptr;
  }
  page["num"] = count;
  page["sign"] = 1;
  // A "total" in the scenario is sent as it stands, even when it disagrees with the moods.
  // "omit_total" has an effect only without it.
  if (const Json* total = core::member(settings, "total")) {
    page["total"] = *total;
  } else if (!flag(settings, "omit_total", false)) {
    page["total"] = content.moods.size();
  }
  page["usrinfo"] = Json{{"concern", 0}, {"name", account.nickname}, {"uin", account.uin}};
  return page;
}

// Has two sources: pages written out in the scenario content, which take precedence, or single
// items cut into pages here. In both, the cursor from the last reply's "attachinfo" selects what
// comes next.
Json mobile_page(const LoggedRequest& req, const Json& settings, const Content& content) {
  const auto cursor = req.param("res_attach");
  Json data = Json::object();
  if (!content.mobile_pages.empty()) {
    std::size_t index = 0;
    if (cursor) {
      index = content.mobile_pages.size();  // an unknown cursor: past the end
      for (std::size_t i = 0; i < content.mobile_pages.size(); ++i) {
        const Json& page = content.mobile_pages[i];
        // The page whose "attachinfo" equals the cursor is the one the client has, so the next one
        // is due: the cursor of page 0 gives index 1. The cursor of the last page gives an index
        // past the end and so an empty page. The comparison is made as text, so a numeric
        // "attachinfo" can match too.
        if (page.is_object() && page.contains("attachinfo") &&
            core::text_of(page["attachinfo"]) == *cursor) {
          index = i + 1;
          break;
        }
      }
    }
    data = index < content.mobile_pages.size()
               ? content.mobile_pages[index]
               : Json{{"vFeeds", Json::array()}, {"hasmore", 0}, {"attachinfo", ""}};
    // Written-out pages go out as they are; the "hasmore" setting below does not touch them.
    return Json{{"code", 0}, {"subcode", 0}, {"message", ""}, {"data", std::move(data)}};
  }
  std::size_t offset = 0;
  const std::size_t total = content.mobile_items.size();
  if (cursor) {
    // Starts from the end, so a cursor that cannot be read gives an empty last page instead of the
    // first page again.
    offset = total;
    if (cursor->starts_with(kAttachPrefix)) {
      const std::string digits = cursor->substr(kAttachPrefix.size());
      // Up to nine digits fit an unsigned long even where it has 32 bits, so stoul cannot throw.
      if (!digits.empty() && digits.size() < 10 &&
          digits.find_first_not_of("0123456789") == std::string::npos) {
        // The cap keeps offset, and with it end, at or below total; otherwise the unsigned `total
        // - end` below would wrap round.
        offset = std::min<std::size_t>(std::stoul(digits), total);
      }
    }
  }
  // With 25 items and 10 per page, offset 20 gives end 25, no more pages and an empty cursor;
  // offset 10 gives end 20 and the cursor "attach_offset=20".
  const std::size_t end = std::min(total, offset + content.mobile_per_page);
  Json feeds = Json::array();
  for (std::size_t i = offset; i < end; ++i) feeds.push_back(content.mobile_items[i]);
  const bool more = end < total;
  data["vFeeds"] = std::move(feeds);
  // The setting replaces the computed flag, and null leaves the member out. The cursor still
  // follows the real position, so the two can disagree.
  if (const Json* hasmore = core::member(settings, "hasmore")) {
    if (!hasmore->is_null()) data["hasmore"] = *hasmore;
  } else {
    data["hasmore"] = more ? 1 : 0;
  }
  data["attachinfo"] = more ? std::string(kAttachPrefix) + std::to_string(end) : std::string();
  data["remaindercnt"] = total - end;
  return Json{{"code", 0}, {"subcode", 0}, {"message", ""}, {"data", std::move(data)}};
}

// True when `offset` lies in one of the history's "gaps" ([first, last] offset pairs).
bool in_gap(const Json& settings, std::int64_t offset) {
  // Both ends belong to the gap: [20, 39] covers offsets 20 and 39. Indexing the pair relies on
  // check_data() having checked its shape.
  for (const Json& gap : list_member(settings, "gaps")) {
    if (gap[0].get<std::int64_t>() <= offset && offset <= gap[1].get<std::int64_t>()) return true;
  }
  return false;
}

// The feeds2 page: entries are filtered by set, scope and time first, and offset and count then
// run over what is left, in the order of the content.
Json history_page(const LoggedRequest& req, const Json& settings, const Content& content) {
  const std::int64_t offset = int_param(req, "offset", 0);
  const std::int64_t count = int_param(req, "count", 10);
  const std::int64_t set = int_param(req, "set", 0);
  const std::int64_t scope = int_param(req, "scope", 1);
  const std::int64_t begin = int_param(req, "begin_time", 0);
  const std::int64_t end = int_param(req, "end_time", 0);
  // One bound is enough to make a window, and 0 means that side is open.
  const bool windowed = begin != 0 || end != 0;
  const auto since = static_cast<std::int64_t>(number_member(settings, "plain_since", 0));
  std::vector<const Json*> listed;
  for (const HistoryCard& card : content.cards) {
    // An entry marked "feeds3" belongs to the other feed alone.
    if (card.set != set || card.scope != scope || card.feed == "feeds3") continue;
    // A negative time marks an entry without a date. It cannot be placed in a window and is left
    // out there, but the unbounded feed still lists it. Both bounds are inclusive.
    if (windowed && (card.time < 0 || card.time < begin || (end != 0 && card.time > end))) {
      continue;
    }
    // Without a window the feed reaches back only so far.
    if (!windowed && card.time >= 0 && card.time < since) continue;
    // Points into `content`, so cards are copied only if they land on the page.
    listed.push_back(&card.card);
  }
  // The gap is tested against the requested offset, not against single entries. A request that
  // starts inside one gets no cards and, unless "has_more" says otherwise, the claim that nothing
  // follows, even if later offsets hold entries.
  const bool gap = in_gap(settings, offset);
  Json cards = Json::array();
  for (std::int64_t i = offset;
       !gap && i < static_cast<std::int64_t>(listed.size()) && i < offset + count; ++i) {
    cards.push_back(*listed[static_cast<std::size_t>(i)]);
  }
  Json main{{"begintime", std::to_string(begin)}, {"endtime", std::to_string(end)}};
  if (const Json* more = core::member(settings, "has_more")) {
    if (!more->is_null()) main["hasMoreFeeds"] = *more;
  } else {
    // With 25 entries and a count of 10, offset 10 gives 20 < 25 and so true, while offset 20
    // gives 30 < 25 and so false.
    main["hasMoreFeeds"] = !gap && offset + count < static_cast<std::int64_t>(listed.size());
  }
  main["dayspac"] = 0;
  // Only the json5 form can print the marker as undefined; plain JSON would send the marker text
  // itself.
  if (text_member(settings, "style", "json5") == "json5") main["externparam"] = kUndefined;
  return Json{{"code", 0},
              {"subcode", 0},
              {"message", ""},
              {"default", 0},
              {"data", Json{{"main", std::move(main)}, {"data", std::move(cards)}}}};
}

// The "feeds3" page: the newest `count` entries at or before `begintime` (0: no bound), their
// markup joined into one "html" text.
Json history3_page(const LoggedRequest& req, const Json& settings, const Content& content) {
  // This feed has no offset: the client moves back in time with begintime. The bound is inclusive,
  // so an entry at exactly that second is listed again on the page that starts there.
  const std::int64_t begin = int_param(req, "begintime", 0);
  const std::int64_t count = int_param(req, "count", 50);
  std::vector<const HistoryCard*> listed;
  for (const HistoryCard& card : content.cards) {
    // Undated entries are left out because the order here is by time. Unlike the feeds2 page, set
    // and scope play no part.
    if (card.feed == "feeds2" || card.time < 0 || (begin != 0 && card.time > begin)) continue;
    listed.push_back(&card);
  }
  // A stable sort keeps entries of the same second in content order, so repeated requests give the
  // same page.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const HistoryCard* a, const HistoryCard* b) { return a->time > b->time; });
  std::string html;
  for (std::size_t i = 0; i < listed.size() && static_cast<std::int64_t>(i) < count; ++i) {
    html += core::text_of(core::member_or_null(listed[i]->card, "html"));
  }
  Json data = Json::object();
  if (const Json* more = core::member(settings, "has_more")) {
    if (!more->is_null()) data["hasMoreFeeds"] = *more;
  } else {
    // `listed` already holds just the entries up to begintime, so more follows when it is longer
    // than one page: 51 entries with a count of 50 give true.
    data["hasMoreFeeds"] = static_cast<std::int64_t>(listed.size()) > count;
  }
  // Echoes the request's bound; it is not the bound for the next page.
  data["begintime"] = std::to_string(begin);
  data["html"] = std::move(html);
  return Json{
      {"code", 0}, {"subcode", 0}, {"message", ""}, {"default", 0}, {"data", std::move(data)}};
}

// ---- faults ----

constexpr std::string_view kFaultKinds[] = {"refusal",  "login_page", "malformed", "missing_list",
                                            "not_list", "reset",      "text",      "repeat"};

// The conditions must hold together, and one that is absent does not restrict. A fault without
// conditions therefore matches each request of its section.
bool fault_matches(const Json& fault, const LoggedRequest& req, std::size_t number) {
  if (const Json* request = core::member(fault, "request")) {
    // `number` starts at 1 and runs over the whole section, so for history it counts feeds2 and
    // feeds3 requests together.
    if (request->get<std::size_t>() != number) return false;
  }
  if (const Json* host = core::member(fault, "host");
      host && host->get<std::string>() != req.host) {
    return false;
  }
  if (const Json* feed = core::member(fault, "feed")) {
    // Told by the path alone: whatever is not the feeds3 path counts as "feeds2".
    const bool feeds3 = req.path == kFeeds3Path;
    if (feed->get<std::string>() != (feeds3 ? "feeds3" : "feeds2")) return false;
  }
  for (const auto& [name, value] : object_member(fault, "params").items()) {
    // Compared as text, so {"pos": 30} in the scenario matches pos=30 in the request. A parameter
    // the request lacks does not match, not even against an empty text.
    if (req.param(name) != core::text_of(value)) return false;
  }
  return true;
}

// The body breaks off inside a value. Where there is a callback its closing bracket still follows,
// so the wrapper looks whole and the error shows up only when the payload is parsed.
std::string malformed(const Page& page) {
  switch (page.endpoint) {
    case Endpoint::kMoods:
      return wrap(page, R"({"code":0,"subcode":0,"msglist":[{"tid":"7c3e","content":)");
    case Endpoint::kMobile:
      return R"({"code":0,"data":{"vFeeds":[{"comm":{"time":)";
    case Endpoint::kHistory:
    case Endpoint::kHistory3:
      return wrap(page, "{code:0,data:{main:{hasMoreFeeds:true},data:[{html:'\\x3Cli class=");
  }
  return {};
}

// The flag that says whether more follows, where each page form keeps it.
Json& more_flag(const Page& page, Json& normal) {
  if (page.endpoint == Endpoint::kHistory3) return normal["data"]["hasMoreFeeds"];
  return normal["data"]["main"]["hasMoreFeeds"];
}

// Takes `normal` by value because most kinds alter it. Order matters: "has_more" changes the
// normal page first, the kind then builds the reply, and reply_of() lays the fault's own answer
// members on top, so a "status", "headers" or "body" given there wins over the kind.
Reply apply_fault(const Json& fault, const Page& page, Json normal,
                  const std::optional<Json>& previous) {
  const std::string kind = text_member(fault, "fault", "");
  if (const Json* more = core::member(fault, "has_more");
      more != nullptr &&
      (page.endpoint == Endpoint::kHistory || page.endpoint == Endpoint::kHistory3)) {
    if (more->is_null()) {
      Json& holder = page.endpoint == Endpoint::kHistory3 ? normal["data"] : normal["data"]["main"];
      holder.erase("hasMoreFeeds");
    } else {
      more_flag(page, normal) = *more;
    }
  }
  Reply reply;
  if (kind == "refusal") {
    Json object = refusal(
        core::member(fault, "code") ? fault["code"] : Json(-10000),
        core::member(fault, "message") ? fault["message"] : Json("操作过于频繁，请稍后再试"));
    if (const Json* msg = core::member(fault, "msg")) object["msg"] = *msg;
    reply = page_reply(page, object);
  } else if (kind == "login_page") {
    reply = login_page();
  } else if (kind == "malformed") {
    reply.content_type = content_type(page);
    reply.set_body(malformed(page));
  } else if (kind == "missing_list") {
    drop_list(page.endpoint, normal);
    reply = page_reply(page, normal);
  } else if (kind == "not_list") {
    // Puts an object where the list belongs, so the member is present but has the wrong type.
    list_of(page.endpoint, normal) = Json{{"count", 1}, {"items", "none"}};
    reply = page_reply(page, normal);
  } else if (kind == "reset") {
    // The headers promise a body; the connection drops before its first byte.
    reply = page_reply(page, normal);
    // With 0 bytes to send and 0 seconds to wait, the first call of the provider in send() already
    // drops the connection. The fault may override both values, since reply_of() runs afterwards.
    reply.stall_after = 0;
    reply.stall_seconds = 0;
  } else if (kind == "text") {
    // The mobile and history pages lose their whole "data" object to a text; a moods page keeps
    // "msglist" and gains the text beside it.
    normal["data"] = core::member(fault, "message") ? fault["message"] : Json("暂无更多动态");
    reply = page_reply(page, normal);
  } else if (kind == "repeat") {
    // Without an earlier page, as on the feed's first request, the normal page goes out.
    reply = page_reply(page, previous ? *previous : normal);
  } else {
    reply = page_reply(page, normal);
    const Json* status = core::member(fault, "status");
    // A bare error status gets a small HTML page instead of valid data: "status": 502 alone sends
    // a page headed 502. The status itself is set by reply_of() below.
    if (status != nullptr && *status != 200 && !has_body(fault)) {
      reply.content_type = "text/html; charset=utf-8";
      reply.set_body("<html><body><h1>" + core::text_of(*status) + "</h1></body></html>");
    }
  }
  return reply_of(fault, std::move(reply));
}

// Throws on the first problem, with `where` in front of the message. Names outside the two lists
// are refused, so a misspelt member cannot pass as a fault that does nothing.
void check_fault(const Json& fault, const std::string& where) {
  if (!fault.is_object()) throw core::ValueError(where + ": must be an object");
  static constexpr std::string_view kOwn[] = {"request", "params",  "host", "times",    "fault",
                                              "code",    "message", "msg",  "has_more", "feed"};
  for (const auto& [name, value] : fault.items()) {
    if (std::ranges::find(kOwn, name) == std::end(kOwn) && !is_answer_member(name)) {
      throw core::ValueError(where + ": unknown member \"" + name + "\"");
    }
  }
  // Stays outside the try block because check_answer() puts `where` in front itself; inside, the
  // place would be named twice.
  check_answer(fault, where);
  try {
    // Called for the range check, and the value is dropped. Requests count from 1, while "times"
    // may be 0, which keeps the fault from firing at all.
    integer_member(fault, "request", 1, 1, std::int64_t{1} << 40);
    integer_member(fault, "times", 1, 0, std::int64_t{1} << 40);
    object_member(fault, "params");
    const Json* host = core::member(fault, "host");
    if (host != nullptr && !host->is_string()) throw core::ValueError("\"host\" must be text");
    const Json* feed = core::member(fault, "feed");
    if (feed != nullptr && *feed != "feeds2" && *feed != "feeds3") {
      throw core::ValueError("\"feed\" must be \"feeds2\" or \"feeds3\"");
    }
  } catch (const core::ValueError& e) {
    throw core::ValueError(where + ": " + e.what());
  }
  // "fault" may be absent: such an entry applies its answer members, a delay for instance, to the
  // normal page.
  if (const Json* kind = core::member(fault, "fault")) {
    if (!kind->is_string() ||
        std::ranges::find(kFaultKinds, kind->get<std::string>()) == std::end(kFaultKinds)) {
      throw core::ValueError(where +
                             ": \"fault\" must be refusal, login_page, malformed, missing_list, "
                             "not_list, reset, text or repeat");
    }
  }
}

}  // namespace

// Has to pass before data_answer() sees the scenario. Several calls here discard their result and
// are made for the error they raise on a wrong type. The accepted words must match those that the
// page functions compare with.
void check_data(const Json& scenario) {
  const std::string unauthenticated = text_member(scenario, "unauthenticated", "refusal");
  if (unauthenticated != "refusal" && unauthenticated != "login_page" &&
      unauthenticated != "accept") {
    throw core::ValueError(
        "scenario: \"unauthenticated\" must be \"refusal\", \"login_page\" or \"accept\"");
  }
  for (const char* part : {"moods", "mobile", "history"}) {
    const Json& settings = object_member(scenario, part);
    const Json& faults = list_member(settings, "faults");
    for (std::size_t i = 0; i < faults.size(); ++i) {
      check_fault(faults[i],
                  std::string("scenario: ") + part + " faults[" + std::to_string(i) + "]");
    }
  }
  const Json& history = object_member(scenario, "history");
  for (const Json& gap : list_member(history, "gaps")) {
    // in_gap() indexes both elements and reads them as integers without looking, so the shape is
    // settled here.
    if (!gap.is_array() || gap.size() != 2 || !gap[0].is_number_integer() ||
        !gap[1].is_number_integer()) {
      throw core::ValueError("scenario: history \"gaps\" must be [first, last] offset pairs");
    }
  }
  const Json* since = core::member(history, "plain_since");
  if (since != nullptr && !since->is_number()) {
    throw core::ValueError("scenario: history \"plain_since\" must be a number");
  }
  const std::string style = text_member(history, "style", "json5");
  if (style != "json5" && style != "json") {
    throw core::ValueError("scenario: history \"style\" must be \"json5\" or \"json\"");
  }
  const std::string end = text_member(object_member(scenario, "moods"), "end_msglist", "list");
  if (end != "list" && end != "null" && end != "absent") {
    throw core::ValueError(
        "scenario: moods \"end_msglist\" must be \"list\", \"null\" or \"absent\"");
  }
}

// The order of the steps is part of the behaviour: the request is counted before the login check,
// so refused requests use up numbers too, and the page is remembered before faults apply. nullopt
// means that the request is for none of these endpoints.
std::optional<Reply> data_answer(const LoggedRequest& req, const Json& scenario,
                                 const Account& account, const Content& content,
                                 const Counter& count, const PageMemory& memory) {
  const std::optional<Endpoint> endpoint = endpoint_of(req);
  if (!endpoint) return std::nullopt;
  const char* name = name_of(*endpoint);
  // The counter's result is taken as the number of earlier calls with this key, so adding 1 makes
  // the first request number 1, as "request" in a fault expects.
  const std::size_t number = count(std::string("endpoint:") + name) + 1;
  const Json& settings = object_member(scenario, name);

  Page page{*endpoint, "", false};
  if (*endpoint == Endpoint::kMoods)
    page.callback = req.param("callback").value_or("_preloadCallback");
  if (*endpoint == Endpoint::kHistory || *endpoint == Endpoint::kHistory3) {
    page.callback = "_Callback";
    page.json5 = text_member(settings, "style", "json5") == "json5";
  }
  // Catches a moods request with an empty "callback": wrap() takes an empty name to mean bare
  // JSON, which is meant for the mobile feed alone.
  if (page.callback.empty() && *endpoint != Endpoint::kMobile) page.callback = "_preloadCallback";

  const std::string unauthenticated = text_member(scenario, "unauthenticated", "refusal");
  // "accept" skips the login check, but the uin check below still applies.
  if (unauthenticated != "accept" && !logged_in(req, account)) {
    if (unauthenticated == "login_page") return login_page();
    return page_reply(page, refusal(-3000, "请先登录空间"));
  }
  // The mobile feed is exempt from this check; the others must ask for the account's own uin.
  if (*endpoint != Endpoint::kMobile && req.param("uin") != account.uin) {
    return page_reply(page, refusal(-10031, "对不起，您没有访问该空间的权限"));
  }

  Json normal = *endpoint == Endpoint::kMoods     ? moods_page(req, settings, account, content)
                : *endpoint == Endpoint::kMobile  ? mobile_page(req, settings, content)
                : *endpoint == Endpoint::kHistory ? history_page(req, settings, content)
                                                  : history3_page(req, settings, content);
  // The page each feed gave last, for faults that repeat it.
  const std::string feed_key = std::string("page:") + req.path;
  // Hands over this page and gets the one before it. As this happens before the faults, what is
  // remembered is the normal page, even when a fault then replaces it. The key is the path, so
  // feeds2 and feeds3 do not mix, while the two history hosts share one entry.
  const std::optional<Json> previous = memory ? memory(feed_key, normal) : std::nullopt;
  const Json& faults = list_member(settings, "faults");
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const Json& fault = faults[i];
    if (!fault_matches(fault, req, number)) continue;
    // Counted only for requests that match, under the fault's place in the list. With "times": 2
    // the counter gives 0 and 1 for the two requests it changes; from 2 on it is passed over and a
    // later fault may match.
    const std::size_t fired = count("fault:" + std::string(name) + ":" + std::to_string(i));
    if (const Json* times = core::member(fault, "times");
        times && fired >= times->get<std::size_t>()) {
      continue;
    }
    // One fault at most changes a request, so the order in the scenario decides between several
    // that match.
    return apply_fault(fault, page, std::move(normal), previous);
  }
  return page_reply(page, normal);
}

// Writes a value as a script literal, going down through objects and arrays: {"a": ["x", 1]}
// becomes {a:['x',1]}. Numbers, booleans and null look the same as in JSON and go through
// dump_line().
std::string json5_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out += ",";
        first = false;
        out += is_identifier(name) ? name : json5_string(name);
        out += ":" + json5_text(member);
      }
      return out + "}";
    }
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ",";
        out += json5_text(value[i]);
      }
      return out + "]";
    }
    case Json::value_t::string:
      // This test must come before the quoting, or the marker would be sent as an ordinary string.
      if (value.get_ref<const std::string&>() == kUndefined) return "undefined";
      return json5_string(value.get_ref<const std::string&>());
    default:
      return core::dump_line(value);
  }
}

}  // namespace velmora::fake_qzone
