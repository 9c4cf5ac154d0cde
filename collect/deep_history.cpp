#include "collect/deep_history.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "core/errors.h"
#include "core/html.h"
#include "core/text.h"

namespace velmora::collect {

using core::Json;

namespace {

struct Sweep {
  std::string_view label;
  std::int64_t start;
  std::int64_t end;  // before the cut at the maximum offset; 0: the maximum offset itself
  std::int64_t step;
  int pages;
};

constexpr std::array<Sweep, 6> kSweeps = {{
    {"稀疏深扫", 700, 6000, 100, 10},
    {"加密2500–3200", 2500, 3200, 25, 5},
    {"加密4500–5500", 4500, 5500, 50, 5},
    {"深层offset", 6000, 0, 100, 10},
    {"超细offset", 5500, 15000, 20, 4},
    {"远端offset", 15000, 0, 250, 3},
}};

constexpr std::array<std::int64_t, 13> kSetOffsets = {0,    800,  1500,  2200,  3000,  4000, 5000,
                                                      6000, 8000, 10000, 12000, 15000, 20000};
constexpr std::array<std::int64_t, 7> kScopeOffsets = {0, 3000, 6000, 9000, 12000, 15000, 20000};
constexpr std::array<unsigned, 4> kQuarterMonths = {10, 7, 4, 1};

// Ranks by label prefix, tested in order after the kind.
constexpr std::array<std::pair<std::string_view, int>, 7> kRanks = {{
    {"顺序分页", 0},
    {"稀疏深扫", 1},
    {"加密2500", 2},
    {"加密4500", 3},
    {"深层offset", 4},
    {"超细offset", 5},
    {"远端offset", 6},
}};

Json task(std::string label, Json params, int pages, std::string_view kind, bool sparse) {
  Json out = core::object_with_room(5);
  out["label"] = std::move(label);
  out["params"] = std::move(params);
  out["pages"] = pages;
  out["kind"] = kind;
  out["sparse"] = sparse;
  return out;
}

Json offset_params(std::int64_t offset) {
  Json params = core::object_with_room(1);
  params["offset"] = offset;
  return params;
}

std::int64_t epoch_seconds(core::Micros when) {
  return std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count();
}

// 00:00:00 on the first of `month` of `year` in the plan's zone, as epoch seconds.
std::int64_t month_start(int year, unsigned month) {
  return epoch_seconds(core::shanghai_to_utc(year, month, 1));
}

int zone_year(core::Micros when) {
  const auto local = when + std::chrono::seconds(core::shanghai_offset(when));
  const std::chrono::year_month_day day(std::chrono::floor<std::chrono::days>(local));
  return static_cast<int>(day.year());
}

// A card: a copy of `meta` (null: none) with "html" set to `html`, in the place it had there.
Json card_of(const Json* meta, std::string html) {
  if (meta == nullptr) {
    Json card = core::object_with_room(1);
    card["html"] = std::move(html);
    return card;
  }
  Json card = core::object_with_room(meta->size());
  for (const auto& [key, value] : meta->items()) {
    if (key == "html") {
      card["html"] = std::move(html);
    } else {
      card[key] = value;
    }
  }
  return card;
}

// The cards of one markup text: one per `li.f-single` element, else the whole text as one card.
void split(const std::string& text, const Json* meta, Json& cards) {
  if (core::strip(text).empty()) return;
  const std::unique_ptr<core::HtmlNode> tree = core::parse_html(text);
  const std::vector<const core::HtmlNode*> items =
      static_cast<const core::HtmlNode&>(*tree).select("li.f-single");
  if (items.empty()) {
    cards.push_back(card_of(meta, text));
    return;
  }
  for (const core::HtmlNode* item : items) cards.push_back(card_of(meta, item->html()));
}

constexpr std::array<std::string_view, 4> kCardKeys = {"data", "main", "feeds", "items"};

}  // namespace

FeedPage page_cards(const Json& data) {
  if (!data.is_object()) throw core::ProtocolError(std::string(kNotAnObject));
  FeedPage page;
  bool recognised = false;
  // Depth-first in document order: children are pushed last to first.
  struct Visit {
    const Json* value;
    bool in_cards;  // reached through one of kCardKeys
  };
  std::vector<Visit> stack = {{&data, false}};
  while (!stack.empty()) {
    const Visit visit = stack.back();
    stack.pop_back();
    const Json& value = *visit.value;
    if (value.is_object()) {
      if (const auto more = value.find("hasMoreFeeds"); more != value.end()) page.more = *more;
      if (const auto html = value.find("html"); html != value.end() && html->is_string()) {
        recognised = true;
        split(html->get_ref<const std::string&>(), &value, page.cards);
      }
      for (auto key = kCardKeys.rbegin(); key != kCardKeys.rend(); ++key) {
        if (const auto child = value.find(*key); child != value.end()) {
          stack.push_back({&*child, true});
        }
      }
    } else if (value.is_array()) {
      recognised = true;
      for (auto item = value.rbegin(); item != value.rend(); ++item) {
        stack.push_back({&*item, visit.in_cards});
      }
    } else if (value.is_string() && visit.in_cards) {
      recognised = true;
      const std::string& text = value.get_ref<const std::string&>();
      if (text.find('<') != std::string::npos) {
        split(text, nullptr, page.cards);
      } else if (!core::strip(text).empty()) {
        throw core::ProtocolError(std::string(kNotCardText));
      }
    }
  }
  if (!recognised) throw core::ProtocolError(std::string(kUnknownShape));
  return page;
}

Json plan(int target_year, std::int64_t max_offset, std::optional<core::Micros> now) {
  const core::Micros moment = now.value_or(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
  const int this_year = zone_year(moment);
  const std::int64_t now_seconds = epoch_seconds(moment);

  std::vector<Json> tasks;
  tasks.push_back(task("顺序分页", offset_params(0), 100, "feeds2", false));

  for (int year = this_year; year >= target_year; --year) {
    const std::int64_t january = month_start(year, 1);
    const std::int64_t july = month_start(year, 7);
    const std::int64_t next_january = month_start(year + 1, 1);
    tasks.push_back(task(std::to_string(year) + "年下半年",
                         {{"begin_time", july}, {"end_time", next_january - 1}, {"offset", 0}}, 15,
                         "feeds2", false));
    tasks.push_back(task(std::to_string(year) + "年上半年",
                         {{"begin_time", january}, {"end_time", july - 1}, {"offset", 0}}, 15,
                         "feeds2", false));
  }

  std::vector<std::int64_t> points = {now_seconds};
  for (int year = this_year; year >= target_year; --year) {
    for (const unsigned month : kQuarterMonths) {
      const std::int64_t point = month_start(year, month);
      if (point <= now_seconds && std::find(points.begin(), points.end(), point) == points.end()) {
        points.push_back(point);
      }
    }
  }
  for (const std::int64_t point : points) {
    Json params = core::object_with_room(1);
    params["begintime"] = point;
    tasks.push_back(task("时间游标 " + core::format_in_shanghai(point, "%Y-%m"), std::move(params),
                         120, "feeds3", false));
  }

  for (const Sweep& sweep : kSweeps) {
    const std::int64_t end = sweep.end == 0 ? max_offset : std::min(sweep.end, max_offset);
    for (std::int64_t offset = sweep.start; offset <= end; offset += sweep.step) {
      tasks.push_back(
          task(std::string(sweep.label), offset_params(offset), sweep.pages, "feeds2", true));
    }
  }

  for (int variant = 0; variant < 4; ++variant) {
    for (const std::int64_t offset : kSetOffsets) {
      if (offset > max_offset) continue;
      Json params = core::object_with_room(2);
      params["offset"] = offset;
      params["set"] = variant;
      tasks.push_back(
          task("set=" + std::to_string(variant), std::move(params), 5, "feeds2", false));
    }
  }
  for (int scope = 0; scope < 2; ++scope) {
    for (const std::int64_t offset : kScopeOffsets) {
      if (offset > max_offset) continue;
      Json params = core::object_with_room(2);
      params["offset"] = offset;
      params["scope"] = scope;
      tasks.push_back(
          task("scope=" + std::to_string(scope), std::move(params), 6, "feeds2", false));
    }
  }

  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const Json& a, const Json& b) { return task_order(a) < task_order(b); });
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(tasks.size());
  for (Json& each : tasks) out.push_back(std::move(each));
  return out;
}

int task_order(const Json& task) {
  const auto text = [&](std::string_view key) -> std::string_view {
    if (!task.is_object()) return {};
    const auto it = task.find(key);
    if (it == task.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
  };
  const std::string_view label = text("label");
  for (const auto& [prefix, rank] : kRanks) {
    if (label.starts_with(prefix)) return rank;
  }
  if (text("kind") == "feeds3") return 9;
  if (label.starts_with("set=") || label.starts_with("scope=")) return 8;
  return 7;
}

}  // namespace velmora::collect
