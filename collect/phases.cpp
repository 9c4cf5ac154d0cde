#include "collect/phases.h"

#include <array>
#include <chrono>
#include <fstream>
#include <utility>

#include "core/errors.h"
#include "core/text.h"
#include "records/history.h"
#include "records/mobile.h"

namespace velmora::collect {

using core::Json;

namespace {

constexpr int kMobilePages = 5;
constexpr int kSequentialPages = 30;
constexpr int kFirstYear = 2005;
constexpr std::array<int, 8> kOffsetProbes = {100, 300, 800, 1500, 3000, 6000, 10000, 20000};
constexpr std::array<int, 3> kFeedVariants = {1, 2, 3};

// The member of a decoded page, or nullptr when the page is no object or lacks it.
const Json* find(const Json& value, std::string_view key) {
  // The returned pointer refers into `value`, so the caller must keep that object alive while
  // using it.
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool is_set(const Json* value) {
  return !core::is_empty(value);
}

// The sequential pages stop on a false, 0 or "0" flag; an absent one, null and "false" go on.
bool says_no_more(const std::optional<Json>& more) {
  if (!more) return false;
  if (more->is_boolean()) return !more->get<bool>();
  // Reading as double lets 0 and 0.0 both count as a stop flag.
  if (more->is_number()) return more->get<double>() == 0;
  return more->is_string() && more->get_ref<const std::string&>() == "0";
}

void write_evidence(const RunSteps& run, const Json& cards) {
  const std::filesystem::path folder = run.account / "evidence";
  std::filesystem::create_directories(folder);
  const std::filesystem::path file =
      folder / (run.job + "-" + std::to_string(run.requests) + ".json");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << core::dump_line(cards);
  out.close();
  // Checked after close, because buffered output may fail only when it is flushed.
  if (!out) throw core::IOError("evidence file could not be written: " + file.filename().string());
}

int this_year_utc() {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return static_cast<int>(std::chrono::year_month_day(today).year());
}

}  // namespace

void RunSteps::skip_item(std::string line) {
  ++skipped_;
  if (skipped_ <= kNamedSkips) {
    issues.push_back(std::move(line));
    return;
  }
  std::string count = "另有 " + std::to_string(skipped_ - kNamedSkips) + " 条无法读取的条目已跳过";
  if (skipped_ == kNamedSkips + 1) {
    skipped_line_ = issues.size();
    issues.push_back(std::move(count));
  } else {
    issues[skipped_line_] = std::move(count);
  }
}

std::optional<std::string> unreadable(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const core::TypeError& e) {
    return std::string(e.kind());
  } catch (const core::ValueError& e) {
    return std::string(e.kind());
  }
  return std::nullopt;
}

std::string unreadable_line(std::string_view source, std::string_view place, std::string_view id,
                            std::string_view kind) {
  std::string line = std::string(source) + "：" + std::string(place);
  if (!id.empty()) line += "（编号 " + core::cut(id, 64) + "）";
  return line + "无法读取（" + std::string(kind) + "），已跳过";
}

std::string item_id(const Json& item, std::initializer_list<std::string_view> path) {
  const Json* value = &item;
  for (const std::string_view key : path) {
    value = find(*value, key);
    if (value == nullptr) return "";
  }
  return value->is_string() || value->is_number() ? core::text_of(*value) : "";
}

void mobile_phase(RunSteps& run) {
  run.notify("progress", {{"stage", "mobile"}});
  run.notify("status", "正在补充移动端互动中的多图与评论…");
  std::optional<std::string> cursor;
  std::set<std::string> followed;
  for (int page = 0; page < kMobilePages; ++page) {
    core::Params params = {{"g_tk", std::to_string(run.token)},
                           {"res_type", "1"},
                           {"refresh_type", page == 0 ? "1" : "2"},
                           {"format", "json"}};
    if (cursor) params.emplace_back("res_attach", *cursor);
    const Json reply = run.request(MOBILE_FEED, params);

    const Json* data = find(reply, "data");
    const Json body = is_set(data) ? *data : Json::object();
    const Json* feeds = find(body, "vFeeds");
    if (feeds == nullptr || !feeds->is_array())
      throw core::ProtocolError(std::string(kMobileShape));

    Json records = Json::array();
    for (std::size_t i = 0; i < feeds->size(); ++i) {
      const Json& feed = (*feeds)[i];
      std::optional<Json> record;
      if (const auto kind = unreadable([&] { record = records::mobile_record(feed, run.uin); })) {
        run.skip_item(unreadable_line(
            "移动端互动",
            "第 " + std::to_string(page + 1) + " 页第 " + std::to_string(i + 1) + " 条",
            item_id(feed, {"original", "cell_id", "cellid"}), *kind));
      }
      records.push_back(record ? std::move(*record) : Json());
    }
    run.save(records, {{"phase", "mobile"}, {"page", page}});

    const Json* next = find(body, "attachinfo");
    if (feeds->empty() || !is_set(find(body, "hasmore")) || !is_set(next)) break;
    const std::string next_text = core::text_of(*next);
    if (!followed.insert(next_text).second) break;
    cursor = next_text;
  }
}

core::Params history_params(const RunSteps& run, const Json& own) {
  core::Params params = {{"uin", run.uin},
                         {"g_tk", std::to_string(run.token)},
                         {"getappnotification", "1"},
                         {"getnotifi", "1"},
                         {"has_get_key", "0"},
                         {"offset", "0"},
                         {"count", "10"},
                         {"set", "0"},
                         {"scope", "1"},
                         {"useutf8", "1"},
                         {"outputhtmlfeed", "1"},
                         {"begin_time", "0"},
                         {"end_time", "0"},
                         {"format", "jsonp"}};
  // Overwrites in place to keep the field order: an `own` of offset 300 turns the base "0" into
  // "300" and leaves the other fields alone.
  for (const auto& [key, value] : own.items()) {
    std::string text = core::text_of(value);
    bool replaced = false;
    for (auto& field : params) {
      if (field.first == key) {
        field.second = text;
        replaced = true;
        break;
      }
    }
    if (!replaced) params.emplace_back(key, std::move(text));
  }
  return params;
}

HistoryPage history_page(RunSteps& run, const Json& own, std::string_view phase) {
  const Json reply = run.request(protocol::FEEDS, history_params(run, own));
  const Json* data = find(reply, "data");
  const Json* list = data != nullptr ? find(*data, "data") : nullptr;
  if (list == nullptr || !list->is_array()) throw core::ProtocolError(std::string(kHistoryShape));

  HistoryPage page;
  page.cards = *list;
  run.raw_cards += static_cast<std::int64_t>(page.cards.size());
  // Written before the records are saved, so the page stays on disk even when saving fails.
  write_evidence(run, page.cards);

  // Where a skipped card stood: the page's label, its offset when it has one, the card's place.
  std::string place = std::string(phase) + " 页";
  if (const Json* offset = find(own, "offset"))
    place += "（offset " + core::text_of(*offset) + "）";
  Json records = Json::array();
  for (std::size_t i = 0; i < page.cards.size(); ++i) {
    records::Classification classified;
    if (const auto kind =
            unreadable([&] { classified = records::record(page.cards[i], run.uin); })) {
      run.skip_item(
          unreadable_line("历史互动", place + "第 " + std::to_string(i + 1) + " 条", "", *kind));
    }
    records.push_back(classified.record ? std::move(*classified.record) : Json());
  }
  run.save(records, {{"phase", std::string(phase)}, {"params", own}});

  if (const Json* main = find(*data, "main")) {
    if (const Json* more = find(*main, "hasMoreFeeds")) page.more = *more;
  }
  return page;
}

std::int64_t year_start(int year) {
  // Whole days since the epoch are scaled to seconds; 2005 gives 1104537600.
  const std::chrono::sys_days day = std::chrono::year{year} / std::chrono::January / 1;
  return std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count();
}

void history_phase(RunSteps& run, int current_year) {
  run.notify("progress", {{"stage", "history"}});
  run.notify("status", "正在查找历史互动中仍保留的说说线索…");

  std::int64_t offset = 0;
  for (int i = 0; i < kSequentialPages; ++i) {
    const HistoryPage page = history_page(run, {{"offset", offset}}, "history");
    if (page.cards.empty() || says_no_more(page.more)) break;
    // Advances by the cards received, not by the requested count of 10: pages of 10 and then 7
    // cards lead to offsets 10 and 17.
    offset += static_cast<std::int64_t>(page.cards.size());
  }
  // The probes ignore the returned page, so an empty one does not stop those after it.
  for (const int probe : kOffsetProbes) history_page(run, {{"offset", probe}}, "offset-probe");
  const int last = current_year > 0 ? current_year : this_year_utc();
  for (int year = last; year >= kFirstYear; --year) {
    // The end is one second before the next year starts, so neighbouring windows share no second;
    // 2005 runs from 1104537600 to 1136073599.
    history_page(run, {{"begin_time", year_start(year)}, {"end_time", year_start(year + 1) - 1}},
                 "year-" + std::to_string(year));
  }
  for (const int variant : kFeedVariants) {
    history_page(run, {{"set", variant}}, "set-" + std::to_string(variant));
  }
}

}  // namespace velmora::collect
