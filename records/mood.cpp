#include "records/mood.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/errors.h"
#include "core/text.h"
#include "core/time.h"
#include "media/parsing.h"
#include "records/social.h"

namespace velmora::records {
namespace {

using core::Json;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the dates an ISO 8601 text of four-digit years
// can hold (and the range readers of the stored text accept).
constexpr std::int64_t kFirstSecond = -62135596800;
constexpr std::int64_t kLastSecond = 253402300799;

const Json& list_member(const Json& object, std::string_view key) {
  static const Json empty_list = Json::array();
  const Json* value = core::member(object, key);
  return core::is_empty(value) ? empty_list : core::as_list(*value);
}

// One photo's candidate list: accepted URLs in the order met, each text once.
class Candidates {
 public:
  void add(const Json* value) {
    if (value == nullptr) return;
    auto url = media::http_url(*value);
    if (url && seen_.insert(*url).second) urls_.push_back(std::move(*url));
  }
  bool empty() const { return urls_.empty(); }
  Json take() { return std::move(urls_); }

 private:
  Json urls_ = Json::array();
  std::unordered_set<std::string> seen_;
};

Json photo_candidates(const Json& photo) {
  if (!photo.is_object()) throw core::TypeError("a photo of the mood is not an object");
  Candidates candidates;
  // The original-size forms first; an object value names its URL in `url` and is taken in the
  // last pass only.
  for (const char* key : {"rawUrl", "origin_url", "originalUrl"}) {
    candidates.add(core::member(photo, key));
  }
  if (const Json* busi = core::member(photo, "busi_param"); busi != nullptr && busi->is_object()) {
    candidates.add(core::member(*busi, "-1"));
    candidates.add(core::member(*busi, "0"));
  }
  if (const Json* sizes = core::member(photo, "photourl"); sizes != nullptr && sizes->is_object()) {
    for (const auto& [name, size] : sizes->items()) {
      if (size.is_object()) candidates.add(core::member(size, "url"));
    }
  }
  // Then every size from the largest to the small preview.
  for (const char* key :
       {"rawUrl", "origin_url", "originalUrl", "url3", "url2", "url1", "url", "smallurl"}) {
    const Json* value = core::member(photo, key);
    if (value != nullptr && value->is_object()) value = core::member(*value, "url");
    candidates.add(value);
  }
  return candidates.take();
}

// Whole epoch seconds from a number (truncated toward zero) or a text of a whole decimal number,
// read as Python's int() reads it (surrounding white space, a sign, "_" between digits).
std::int64_t epoch_seconds(const Json& value) {
  const auto out_of_range = [] { return core::ValueError("created_time is out of range"); };
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(kLastSecond)) throw out_of_range();
      return static_cast<std::int64_t>(n);
    }
    case Json::value_t::number_float: {
      const double n = std::trunc(value.get<double>());
      if (std::isnan(n)) throw core::ValueError("created_time is not a number");
      if (n < static_cast<double>(kFirstSecond) || n > static_cast<double>(kLastSecond)) {
        throw out_of_range();
      }
      return static_cast<std::int64_t>(n);
    }
    case Json::value_t::string:
      break;
    default:
      throw core::TypeError("created_time is neither a number nor text");
  }
  const std::string_view text = core::strip(value.get_ref<const std::string&>());
  const auto invalid = [&] {
    return core::ValueError("invalid created_time: " + value.get<std::string>());
  };
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  if (pos == text.size()) throw invalid();
  std::int64_t magnitude = 0;
  bool after_digit = false;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '_' && after_digit && pos + 1 < text.size()) {
      after_digit = false;  // one underscore, then a digit must follow
      continue;
    }
    if (c < '0' || c > '9') throw invalid();
    // Anything past the last representable second fails below; stop growing before overflow.
    if (magnitude <= kLastSecond) magnitude = magnitude * 10 + (c - '0');
    after_digit = true;
  }
  if (!after_digit) throw invalid();
  if (magnitude > kLastSecond) throw out_of_range();
  return negative ? -magnitude : magnitude;
}

Json published_at(const Json* created_time) {
  if (core::is_empty(created_time)) return nullptr;
  const std::int64_t seconds = epoch_seconds(*created_time);
  if (seconds < kFirstSecond || seconds > kLastSecond) {
    throw core::ValueError("created_time is out of range");
  }
  // UTC with seconds precision: the bookkeeping form without a fraction.
  return core::format_bookkeeping(core::Micros{std::chrono::seconds{seconds}});
}

}  // namespace

std::optional<Json> mood_record(const Json& mood) {
  if (!mood.is_object()) throw core::TypeError("a mood item is not an object");
  const Json& tid_value = core::member_or_null(mood, "tid");
  if (core::is_empty(tid_value)) return std::nullopt;
  const std::string tid = core::text_of(tid_value);

  Json photos = Json::array();
  for (const Json& photo : list_member(mood, "pic")) {
    // A photo without any usable URL takes no position: the later photos move up.
    Json candidates = photo_candidates(photo);
    if (!candidates.empty()) photos.push_back(std::move(candidates));
  }

  Json record = {{"source", "visible"},
                 {"record_key", tid},
                 {"source_id", tid},
                 {"content", core::or_else(core::member_or_null(mood, "content"), "")},
                 {"published_at", published_at(core::member(mood, "created_time"))},
                 {"photos", std::move(photos)}};
  Json social = visible_social(mood);
  for (auto& [key, value] : social.items()) record[key] = std::move(value);
  return record;
}

}  // namespace velmora::records
