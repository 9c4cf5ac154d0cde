/*
 * Expands a scenario into the content that the service answers with: moods, mobile feed items,
 * history cards and the specs of the photos they show. The settings and the list of friends are
 * read first, then moods, mobile items and cards are generated in that order into one shared
 * Content. The three views derive ids, texts, times and photo keys from the same mood index, so
 * the same mood can be recognised in each of them. Photos are registered under the key that their
 * URLs carry, and parse_photo_target gets that key back from a request. Nothing is random, so
 * equal scenarios and accounts give equal content.
 */
#include "tools/fake_qzone/items.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/errors.h"
#include "core/text.h"
#include "tools/fake_qzone/images.h"

namespace velmora::fake_qzone {
namespace {

using core::Json;

constexpr std::int64_t kMaxCount = 100'000;
// Low enough that a mood index up to kMaxCount times an interval of this length, about 1.1e17,
// still fits in 64 bits.
constexpr std::int64_t kMaxTime = std::int64_t{1} << 40;

// Someone who writes, likes or comments: a friend, or the account itself.
struct Person {
  std::string uin;
  std::string nickname;
};

// How the real service writes a QQ number in its JSON: a number, unless that would lose leading
// zeros (or the digits do not fit).
Json uin_value(const std::string& uin) {
  // 18 digits always fit in a signed 64-bit number. "12345" becomes a number, while "007" and an
  // empty text stay strings.
  const bool plain = !uin.empty() && uin.size() <= 18 && (uin == "0" || uin[0] != '0') &&
                     uin.find_first_not_of("0123456789") == std::string::npos;
  return plain ? Json(std::stoll(uin)) : Json(uin);
}

std::vector<Person> friends_of(const Json& scenario) {
  const Json& list = list_member(scenario, "friends");
  // The result is never empty, whether the list is missing or has no entries. Later code relies on
  // this when it takes an index modulo the number of friends or reads friends[0].
  if (list.empty()) return {{"20002", "小明"}, {"30003", "小红"}, {"40004", "阿杰"}};
  std::vector<Person> friends;
  for (const Json& each : list) {
    if (!each.is_object())
      throw core::ValueError("scenario: each of \"friends\" must be an object");
    friends.push_back({text_member(each, "uin", ""), text_member(each, "nickname", "")});
  }
  return friends;
}

// Appends the serial as 16 hex digits with leading zeros, so ids with the same prefix have the
// same length and sort by serial. Serial 10 ends in "000000000000000a". Different prefixes keep
// the kinds of id from colliding.
std::string hex_serial(std::string_view prefix, std::size_t serial) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016zx", serial);
  return std::string(prefix) + digits;
}

std::string from_template(const std::string& pattern, std::size_t number) {
  std::string out = pattern;
  // Replaces each "{n}" and continues after the inserted digits: "第{n}条说说" with 3 gives "第3条说说".
  for (auto at = out.find("{n}"); at != std::string::npos; at = out.find("{n}", at)) {
    const std::string text = std::to_string(number);
    out.replace(at, 3, text);
    at += text.size();
  }
  return out;
}

// Beijing time as the pages show it: "11月15日 06:13", or with `long_date` "2023年11月15日".
std::string display_time(std::int64_t epoch, bool long_date) {
  // Moving the time by eight hours and formatting it as UTC makes the result independent of the
  // machine's time zone. 1,700,000,000 is 22:13 UTC on 14 November and is shown as 06:13 on the
  // 15th.
  const time_t shifted = static_cast<time_t>(epoch + 8 * 3600);
  struct tm parts {};
  gmtime_r(&shifted, &parts);
  char text[64];
  if (long_date) {
    std::snprintf(text, sizeof text, "%d年%02d月%02d日", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday);
  } else {
    std::snprintf(text, sizeof text, "%02d月%02d日 %02d:%02d", parts.tm_mon + 1, parts.tm_mday,
                  parts.tm_hour, parts.tm_min);
  }
  return text;
}

// ---- moods ----

struct MoodSettings {
  // Number of moods to generate. The lists below that are cycled must keep at least one entry,
  // because cycled() divides by their size; `photo_variants` may be empty and is tested before
  // use.
  std::size_t count = 0;
  std::vector<std::int64_t> photos{0};  // photos per mood, cycled
  Json photo = Json{{"format", "jpeg"}, {"width", 1280}, {"height", 960}};
  std::int64_t start_time = 1'700'000'000;
  std::int64_t interval = 86'400;
  std::vector<std::int64_t> likes{1};                // likes per mood, cycled
  std::vector<std::int64_t> comments{1};             // comments per mood, cycled
  std::vector<std::int64_t> replies{0};              // replies per comment, cycled by mood
  std::vector<std::string> contents{"第{n}条说说"};  // text templates, cycled
  std::vector<Json> photo_variants;                  // picture members over `photo`, cycled
};

// Member `key` as a count in 0..`high` or a non-empty list of them (used in turn); `fallback`
// when absent.
std::vector<std::int64_t> counts_member(const Json& object, std::string_view key,
                                        std::int64_t fallback, std::int64_t high) {
  // A single number becomes a list of one, so callers handle both forms alike.
  const Json* value = core::member(object, key);
  if (value == nullptr) return {fallback};
  std::vector<std::int64_t> counts;
  for (const Json& each : value->is_array() ? *value : Json::array({*value})) {
    if (!each.is_number_integer() || each.get<std::int64_t>() < 0 ||
        each.get<std::int64_t>() > high) {
      throw core::ValueError("scenario: \"" + std::string(key) + "\" must be 0.." +
                             std::to_string(high) + " or a list of them");
    }
    counts.push_back(each.get<std::int64_t>());
  }
  // An empty list means 0 for each mood, not `fallback`, and keeps the result usable by cycled().
  if (counts.empty()) counts.push_back(0);
  return counts;
}

// Starts again from the front when the index passes the end: index 5 of 3 values gives value 2.
// `values` must not be empty, and the reference lives only as long as the vector.
template <typename T>
const T& cycled(const std::vector<T>& values, std::size_t index) {
  return values[index % values.size()];
}

// Reads and checks the "moods" object once, so the functions below can use the settings without
// further checks.
MoodSettings mood_settings(const Json& scenario) {
  const Json& moods = object_member(scenario, "moods");
  MoodSettings settings;
  settings.count = static_cast<std::size_t>(integer_member(moods, "count", 0, 0, kMaxCount));
  settings.photos = counts_member(moods, "photos_per_mood", 0, 100);
  if (const Json* photo = core::member(moods, "photo")) {
    check_image_spec(*photo);
    settings.photo = *photo;
  }
  // Each variant is laid over a copy of the base photo, and the merged spec is what gets checked.
  // A variant can be fine alone and still fail here, such as an orientation over a PNG photo.
  // "photo" must therefore be read before this loop.
  for (const Json& variant : list_member(moods, "photo_variants")) {
    Json spec = settings.photo;
    if (!variant.is_object()) {
      throw core::ValueError("scenario: each of moods \"photo_variants\" must be an object");
    }
    spec.update(variant);
    check_image_spec(spec);
    settings.photo_variants.push_back(std::move(spec));
  }
  settings.start_time = integer_member(moods, "start_time", settings.start_time, 0, kMaxTime);
  settings.interval = integer_member(moods, "interval_seconds", settings.interval, 0, kMaxTime);
  settings.likes = counts_member(moods, "likes_per_mood", 1, 100);
  settings.comments = counts_member(moods, "comments_per_mood", 1, 100);
  settings.replies = counts_member(moods, "replies_per_comment", 0, 100);
  // "contents" wins over "content". The single text is read only when the list is absent, and it
  // defaults to the built-in template.
  if (const Json* contents = core::member(moods, "contents")) {
    if (!contents->is_array() || contents->empty() ||
        !std::ranges::all_of(*contents, [](const Json& each) { return each.is_string(); })) {
      throw core::ValueError("scenario: moods \"contents\" must be a non-empty list of texts");
    }
    settings.contents.clear();
    for (const Json& each : *contents) settings.contents.push_back(each.get<std::string>());
  } else {
    settings.contents = {text_member(moods, "content", settings.contents.front())};
  }
  return settings;
}

// Texts are numbered from 1 although moods are indexed from 0, so mood 0 reads "第1条说说" by default.
std::string mood_text(const MoodSettings& settings, std::size_t index) {
  return from_template(cycled(settings.contents, index), index + 1);
}

// The full-size picture of photo `photo` of mood `index`: `photo` with its variant, if any.
const Json& mood_photo_spec(const MoodSettings& settings, std::size_t index, std::size_t photo) {
  if (settings.photo_variants.empty()) return settings.photo;
  // Adding both indexes varies the picture within a mood and from one mood to the next. With three
  // variants, photo 2 of mood 1 uses variant 3 % 3 = 0.
  return cycled(settings.photo_variants, index + photo);
}

// Mood 0 is the newest and each later index is one interval older. With the defaults, mood 2 dates
// from 1,700,000,000 - 2 * 86,400 = 1,699,827,200.
std::int64_t mood_time(const MoodSettings& settings, std::size_t index) {
  return settings.start_time - static_cast<std::int64_t>(index) * settings.interval;
}

std::size_t mood_photo_count(const MoodSettings& settings, std::size_t index) {
  return static_cast<std::size_t>(settings.photos[index % settings.photos.size()]);
}

// Serves as picture id, URL part and index into Content::photos. It must not contain a slash,
// because parse_photo_target ends the key at the first one.
std::string photo_key(std::string_view tid, std::size_t photo) {
  return std::string(tid) + "p" + std::to_string(photo);
}

// Makes a photo known to the service and returns the stored spec. The key replaces the spec's own
// seed, so each photo gets its own centre colour. emplace keeps an existing entry, so a mood, a
// mobile item and a card can register the same photo again without changing it.
Json register_photo(Content& content, const Json& spec, const std::string& key) {
  Json full = spec;
  full["seed"] = key;
  content.photos.emplace(key, std::move(full));
  return content.photos.at(key);
}

// Builds one mood in the shape of the desktop list and registers its photos in `content`. Friends
// take turns as commenters and likers, so with three friends the fourth comment is again by the
// first.
Json mood_item(const Json& scenario, const MoodSettings& settings, const Account& account,
               const std::vector<Person>& friends, std::size_t index, Content& content) {
  const std::string tid = generated_tid(index);
  const std::int64_t created = mood_time(settings, index);
  const std::string text = mood_text(settings, index);
  const std::int64_t comment_count = cycled(settings.comments, index);
  const std::int64_t reply_count = cycled(settings.replies, index);
  const std::int64_t like_count = cycled(settings.likes, index);

  Json item = Json::object();
  Json comments = Json::array();
  for (std::int64_t c = 0; c < comment_count; ++c) {
    const Person& by = friends[static_cast<std::size_t>(c) % friends.size()];
    // Comments follow the mood at one-minute steps and replies follow their comment at half-minute
    // steps. For a mood at 1,700,000,000 the first comment is at 1,700,000,060 and its first reply
    // at 1,700,000,090.
    const std::int64_t at = created + 60 * (c + 1);
    Json replies = Json::array();
    for (std::int64_t r = 0; r < reply_count; ++r) {
      // Replies are written by the account itself, and their tid counts from 1 within each
      // comment.
      replies.push_back(Json{{"content", "回复" + std::to_string(r + 1)},
                             {"create_time", at + 30 * (r + 1)},
                             {"createTime", display_time(at + 30 * (r + 1), true)},
                             {"name", account.nickname},
                             {"tid", r + 1},
                             {"uin", uin_value(account.uin)}});
    }
    Json comment{{"content", "评论" + std::to_string(c + 1)},
                 {"create_time", at},
                 {"createTime", display_time(at, true)},
                 {"name", by.nickname},
                 {"reply_num", replies.size()},
                 {"tid", c + 1},
                 {"uin", uin_value(by.uin)}};
    // The member is left out when there are no replies, rather than sent as an empty list.
    if (!replies.empty()) comment["list_3"] = std::move(replies);
    comments.push_back(std::move(comment));
  }
  if (!comments.empty()) {
    // The count is read before the next line moves the comments away.
    item["cmtnum"] = comments.size();
    item["commentlist"] = std::move(comments);
  } else {
    item["cmtnum"] = 0;
  }
  item["conlist"] = Json::array({Json{{"con", text}, {"type", 2}}});
  item["content"] = text;
  item["createTime"] = display_time(created, true);
  item["created_time"] = created;
  item["editMask"] = 4294967294;
  item["fwdnum"] = 0;
  Json likes = Json::array();
  for (std::int64_t l = 0; l < like_count; ++l) {
    const Person& by = friends[static_cast<std::size_t>(l) % friends.size()];
    likes.push_back(Json{{"uin", uin_value(by.uin)}, {"nickname", by.nickname}});
  }
  // Must come before the move below, which would leave nothing to count.
  item["likenum"] = likes.size();
  if (!likes.empty()) item["likelist"] = std::move(likes);
  item["name"] = account.nickname;
  const std::size_t photos = mood_photo_count(settings, index);
  // A mood without photos has neither "pic" nor "pictotal".
  if (photos > 0) {
    Json pics = Json::array();
    for (std::size_t p = 0; p < photos; ++p) {
      const std::string key = photo_key(tid, p);
      // The size is reported from the registered spec, so the item agrees with the entry that the
      // photo host finds under this key. Only the marker in the URLs below differs between the
      // smaller and the larger picture.
      const Json spec = register_photo(content, mood_photo_spec(settings, index, p), key);
      pics.push_back(Json{{"height", spec.value("height", 960)},
                          {"width", spec.value("width", 1280)},
                          {"pic_id", key},
                          {"is_video", 0},
                          {"smallurl", generated_photo_url(scenario, key, 'm')},
                          {"url1", generated_photo_url(scenario, key, 'm')},
                          {"url2", generated_photo_url(scenario, key, 'b')},
                          {"url3", generated_photo_url(scenario, key, 'b')}});
    }
    item["pic"] = std::move(pics);
    item["pictotal"] = photos;
  }
  item["right"] = 1;
  item["rt_sum"] = 0;
  item["secret"] = 0;
  item["tid"] = tid;
  item["ugc_right"] = 1;
  item["uin"] = uin_value(account.uin);
  item["wbid"] = 0;
  return item;
}

// ---- mobile feed ----

// Item `index` of the feed: the account's mood `index`, or another person's post.
Json mobile_item(const Json& scenario, const MoodSettings& moods, std::size_t index,
                 const Person& author, const std::string& tid, const std::string& text,
                 std::int64_t time, std::size_t photos, std::int64_t comments,
                 const std::vector<Person>& friends, Content& content) {
  // `index` only chooses the photo variants here; id, text, time and counts come from the caller.
  // For the account's own items `tid` is that of the mood, so the photo keys are the same as in
  // mood_item.
  Json pictures = Json::array();
  for (std::size_t p = 0; p < photos; ++p) {
    const std::string key = photo_key(tid, p);
    const Json spec = register_photo(content, mood_photo_spec(moods, index, p), key);
    pictures.push_back(
        Json{{"photourl", Json{{"0", Json{{"url", generated_photo_url(scenario, key, 'b')},
                                          {"width", spec.value("width", 1280)},
                                          {"height", spec.value("height", 960)}}},
                               {"1", Json{{"url", generated_photo_url(scenario, key, 'm')},
                                          {"width", 0},
                                          {"height", 0}}}}},
             {"picname", key},
             {"sloc", key}});
  }
  Json rows = Json::array();
  for (std::int64_t c = 0; c < comments; ++c) {
    const Person& by = friends[static_cast<std::size_t>(c) % friends.size()];
    rows.push_back(Json{{"commentid", std::to_string(c + 1)},
                        {"content", "手机评论" + std::to_string(c + 1)},
                        {"date", time + 60 * (c + 1)},
                        {"user", Json{{"uin", uin_value(by.uin)}, {"nickname", by.nickname}}}});
  }
  Json original = Json::object();
  original["cell_comment"] = Json{{"comments", std::move(rows)}, {"num", comments}};
  original["cell_id"] = Json{{"cellid", tid}, {"subid", ""}};
  original["cell_like"] =
      Json{{"isliked", 0},
           {"likemans", Json::array({Json{{"user", Json{{"uin", uin_value(friends[0].uin)},
                                                        {"nickname", friends[0].nickname}}}}})},
           {"num", 1}};
  // As in the desktop list, the picture cell is missing when there are no photos.
  if (!pictures.empty()) {
    original["cell_pic"] = Json{{"picdata", std::move(pictures)}, {"albumid", "V" + tid}};
  }
  original["cell_summary"] = Json{{"summary", text}};
  original["cell_userinfo"] =
      Json{{"user", Json{{"uin", uin_value(author.uin)},
                         {"nickname", author.nickname},
                         {"logo", "https://q1.qlogo.cn/g?b=qq&nk=" + author.uin + "&s=100"}}}};
  return Json{{"comm", Json{{"actiontype", 0},
                            {"appid", 311},
                            {"feedskey", tid + "_311_" + author.uin},
                            {"time", time}}},
              {"original", std::move(original)}};
}

void generate_mobile(const Json& scenario, const MoodSettings& moods, const Account& account,
                     const std::vector<Person>& friends, Content& content) {
  // Fills the mobile feed in two ways: "pages" are taken over as they stand, while generated items
  // and the literal "items" go into one list, the literal ones last.
  const Json& mobile = object_member(scenario, "mobile");
  content.mobile_per_page =
      static_cast<std::size_t>(integer_member(mobile, "per_page", 10, 1, 1000));
  const Json& pages = list_member(mobile, "pages");
  content.mobile_pages.assign(pages.begin(), pages.end());
  const auto count = static_cast<std::size_t>(integer_member(mobile, "count", 0, 0, kMaxCount));
  const std::int64_t others = integer_member(mobile, "others_every", 0, 0, kMaxCount);
  const std::int64_t comments = integer_member(mobile, "comments_per_item", 1, 0, 100);
  // The fallback -1 lies outside the accepted range and means "not given", in which case each item
  // has as many photos as its mood.
  const std::int64_t photos = integer_member(mobile, "photos_per_item", -1, 0, 100);
  const Person self{account.uin, account.nickname};
  for (std::size_t i = 0; i < count; ++i) {
    // The same tid as the mood of this index, so a reader can match the two feeds. `count` is
    // independent of the number of moods and may be larger.
    const std::string tid = generated_tid(i);
    const std::size_t pictures =
        photos >= 0 ? static_cast<std::size_t>(photos) : mood_photo_count(moods, i);
    content.mobile_items.push_back(mobile_item(scenario, moods, i, self, tid, mood_text(moods, i),
                                               mood_time(moods, i) + 120, pictures, comments,
                                               friends, content));
    // With 2, another person's post follows the items at i = 1, 3, 5 and so on. The test for > 0
    // also prevents a division by zero.
    if (others > 0 && (i + 1) % static_cast<std::size_t>(others) == 0) {
      const Person& by = friends[i % friends.size()];
      // Its id has another prefix, so it cannot be taken for a mood. It is dated 60 seconds before
      // the item it follows, which keeps that pair newest first, and it has no photos or comments.
      content.mobile_items.push_back(
          mobile_item(scenario, moods, i, by, hex_serial("3b9e1f70", i + 1), by.nickname + "的动态",
                      mood_time(moods, i) + 60, 0, 0, friends, content));
    }
  }
  for (const Json& item : list_member(mobile, "items")) content.mobile_items.push_back(item);
}

// ---- history cards ----

struct CardContext {
  // What the card generators share. The references point to objects owned by generate_content and
  // its caller, so a context must not outlive that call.
  const Json& scenario;
  const Account& account;
  const std::vector<Person>& friends;
  const MoodSettings& moods;
  Content& content;
  std::size_t serial = 0;  // cards generated so far
};

// Read only to list the choices in an error message. The branches in generate_card compare the
// names themselves, so a kind has to be present in both places.
const std::array<std::string_view, 13> kCardKinds = {
    "own",          "body_author", "card_owner",    "my_mood_activity", "mentioned",
    "participated", "other_owner", "unknown_owner", "other_app",        "missing_title",
    "empty_title",  "gift",        "blog"};

// The kinds that take id, text, time and photos from one of the account's moods. The others get a
// fresh id and their own number of photos.
bool about_own_mood(std::string_view kind) {
  return kind == "own" || kind == "body_author" || kind == "card_owner" ||
         kind == "my_mood_activity" || kind == "missing_title" || kind == "empty_title";
}

std::string escape(std::string_view text) {
  return core::html_escape(text);
}

std::string profile(const std::string& uin) {
  return "http://user.qzone.qq.com/" + uin;
}

std::string name_anchor(const Person& person, std::string_view text) {
  return R"(<a class="nickname name c_tx q_namecard" href=")" + profile(person.uin) +
         R"(" link="nameCard_)" + person.uin + R"(">)" + escape(text) + "</a>";
}

// The head line: the actor and the action. `numbered` adds the actor's data-uin, which the
// strict reader of the account's own cards takes as the author's when it comes first.
std::string head(const Person& actor, std::string_view action, std::int64_t time, bool numbered) {
  return R"(<div class="f-single-head f-aside"><div class="user-pto"><a href=")" +
         profile(actor.uin) + R"(" class="f-s-a q_namecard" link="nameCard_)" + actor.uin +
         R"("><img class="user-avatar" src="https://qlogo2.store.qq.com/qzone/)" + actor.uin + "/" +
         actor.uin + R"(/50"></a></div><div class="user-info"><div class="f-nick"><a href=")" +
         profile(actor.uin) + R"(" class="f-name q_namecard" link="nameCard_)" + actor.uin + "\"" +
         (numbered ? R"( data-uin=")" + actor.uin + "\"" : std::string()) + ">" +
         escape(actor.nickname) + R"(</a><span class="state">)" + std::string(action) +
         R"(</span></div><div class="info-detail"><span class="ui-mr8">)" +
         display_time(time, false) + "</span></div></div></div>\n";
}

std::string image_box(const Json& scenario, const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  std::string box = R"(<div class="img-box">)";
  for (const std::string& key : keys) {
    // The URLs contain "&", which has to be escaped inside an attribute. The smaller picture goes
    // into src and the larger into trueSrc.
    box += R"(<a class="img-item" href="javascript:;"><img src=")" +
           escape(generated_photo_url(scenario, key, 'm')) + R"(" trueSrc=")" +
           escape(generated_photo_url(scenario, key, 'b')) + R"("></a>)";
  }
  return box + "</div>";
}

std::string post_body(const std::string& attributes, const std::string& title,
                      const std::string& images) {
  // `title` and `images` are inserted as finished markup, so callers escape plain text beforehand.
  // `attributes` follows the class directly and must be empty or begin with a space, as the result
  // of ids() does.
  return R"(<div class="f-single-content f-wrap")" + attributes +
         R"(><div class="f-item"><div class="f-info"><div class="txt-box"><p class="txt-box-title ellipsis-one">)" +
         title + "</p></div></div>" + images + "</div></div>\n";
}

std::string comments_foot(const std::vector<Person>& by, std::int64_t time) {
  // Without commenters there is no foot at all, not an empty list.
  if (by.empty()) return {};
  std::string foot = R"(<div class="f-single-foot"><div class="comments-list"><ul>)";
  for (std::size_t i = 0; i < by.size(); ++i) {
    foot += R"(<li class="comments-item bor3" data-type="commentroot" data-uin=")" + by[i].uin +
            R"(" data-nick=")" + escape(by[i].nickname) +
            R"("><div class="comments-item-bd"><div class="comments-content">)" +
            name_anchor(by[i], by[i].nickname) + "：评论" + std::to_string(i + 1) +
            R"(<div class="comments-op"><span class="ui-mr10 state">)" +
            display_time(time + 60 * static_cast<std::int64_t>(i + 1), false) +
            "</span></div></div></div></li>";
  }
  return foot + "</ul></div></div>\n";
}

std::string ids(const std::string& tid, const std::string& uin, std::string_view appid,
                std::int64_t time) {
  // Starts with a space so that it can be appended straight after another attribute.
  return R"( data-tid=")" + tid + R"(" data-uin=")" + uin + R"(" data-appid=")" +
         std::string(appid) + R"(" data-abstime=")" + std::to_string(time) + "\"";
}

// Where an entry is listed: its feed variant, scope and feeds.
HistoryCard listing(const Json& entry) {
  // Used for generated and literal cards alike, so both kinds are listed by the same rules. By
  // default a card is in set 0, scope 1 and both feeds.
  HistoryCard card;
  card.set = integer_member(entry, "set", 0, 0, kMaxCount);
  card.scope = integer_member(entry, "scope", 1, 0, kMaxCount);
  card.feed = text_member(entry, "feed", "both");
  if (card.feed != "both" && card.feed != "feeds2" && card.feed != "feeds3") {
    throw core::ValueError("scenario: a history card's \"feed\" must be both, feeds2 or feeds3");
  }
  return card;
}

// Builds one card in three steps: choose actor, id, text, time and photos; write the HTML for the
// kind; store it with its listing. The kinds differ in where the markup names the author and the
// post id, which gives a reader of the cards each case to tell apart.
void generate_card(CardContext& context, const Json& spec, std::int64_t repetition) {
  const std::string kind = text_member(spec, "kind", "");
  // Counts over all entries, starting at 1, so generated ids stay unique even when an entry is
  // repeated.
  const std::size_t serial = ++context.serial;
  const Person self{context.account.uin, context.account.nickname};
  const auto friend_index =
      static_cast<std::size_t>(integer_member(spec, "friend", 0, 0, kMaxCount));
  // The actor's index wraps around, and `other` is the next friend in the list. With a single
  // friend both are the same person.
  const Person& actor = context.friends[friend_index % context.friends.size()];
  const Person& other = context.friends[(friend_index + 1) % context.friends.size()];

  std::string tid = hex_serial("5f2d0c9e", serial);
  std::string text = from_template(text_member(spec, "content", "历史动态{n}"), serial);
  std::vector<std::string> photos;
  // Without "time" the start depends on the serial of the entry's first card, because serial -
  // repetition stays the same while an entry repeats; otherwise each repetition would be counted
  // twice. For the first entry the start is 1,699,996,400, and its third card, two default
  // intervals later, has 1,699,989,200.
  std::int64_t time =
      integer_member(spec, "time",
                     1'700'000'000 - (static_cast<std::int64_t>(serial) - repetition) * 3600, 0,
                     kMaxTime) -
      repetition * integer_member(spec, "interval_seconds", 3600, 0, kMaxTime);
  if (about_own_mood(kind)) {
    const auto mood =
        static_cast<std::size_t>(integer_member(spec, "mood", 0, 0, kMaxCount) + repetition);
    tid = generated_tid(mood);
    // An explicit "content" or "time" in the entry wins. Otherwise the card repeats the mood's
    // text and is dated ten minutes after the mood, and then "interval_seconds" has no effect.
    if (!spec.contains("content")) text = mood_text(context.moods, mood);
    if (!spec.contains("time")) time = mood_time(context.moods, mood) + 600;
    for (std::size_t p = 0; p < mood_photo_count(context.moods, mood); ++p) {
      photos.push_back(photo_key(tid, p));
      // The mood may lie beyond the generated ones, so its photos are registered here too. For a
      // generated mood the existing entries simply stay.
      register_photo(context.content, mood_photo_spec(context.moods, mood, p), photos.back());
    }
  } else {
    const auto count = integer_member(spec, "photos", 0, 0, 100);
    for (std::int64_t p = 0; p < count; ++p) {
      photos.push_back(photo_key(tid, static_cast<std::size_t>(p)));
      // These keys come from the card's own tid, and the plain base photo is used without
      // variants.
      register_photo(context.content, context.moods.photo, photos.back());
    }
  }
  std::vector<Person> commenters;
  for (std::int64_t c = 0; c < integer_member(spec, "comments", 0, 0, 100); ++c) {
    commenters.push_back(context.friends[static_cast<std::size_t>(c) % context.friends.size()]);
  }
  const std::string images = image_box(context.scenario, photos);
  const std::string body_text = escape(text);
  const std::string root = R"(<li class="f-single f-s-s" id="fct_)" + actor.uin + "_311_0_" +
                           std::to_string(time) + "_0_" + std::to_string(serial) + "\">\n";
  std::string appid = "311";
  // Whom the card's "uin" and "nickname" name. It changes below for the kinds whose post belongs
  // to the actor.
  Person owner = self;
  std::string html;

  // The ids sit in a separate feed_data element along with the owner's number, and the head
  // carries no data-uin.
  if (kind == "own") {
    html = root + R"(<i name="feed_data")" + ids(tid, self.uin, "311", time) +
           R"( data-origuin=")" + self.uin + "\"></i>\n" +
           head(actor, "赞了我的说说", time, false) +
           post_body("", name_anchor(self, self.nickname) + "：" + body_text, images) +
           comments_foot(commenters, time);
  } else if (kind == "body_author" || kind == "card_owner" || kind == "empty_title") {
    // These three carry the ids on the content element and differ only in the title: the account's
    // name and the text, the text alone, or the name with nothing after the colon.
    const std::string title = kind == "card_owner" ? body_text
                              : kind == "body_author"
                                  ? name_anchor(self, self.nickname) + "：" + body_text
                                  : name_anchor(self, self.nickname) + " ： ";
    html = root + head(actor, "赞了我的说说", time, true) +
           post_body(ids(tid, self.uin, "311", time), title, images) +
           comments_foot(commenters, time);
  } else if (kind == "my_mood_activity") {
    // Text and photos come from the account's mood, but the ids, like the card's owner, name the
    // actor, with a fresh tid. The mood's tid is then visible only in the photo URLs.
    owner = actor;
    html =
        root + head(actor, "赞了我的说说", time, true) +
        post_body(ids(hex_serial("5f2d0c9e", serial), actor.uin, "311", time), body_text, images) +
        comments_foot(commenters, time);
  } else if (kind == "missing_title") {
    // Has no title element at all; the text stands in an info paragraph instead.
    html = root + head(actor, "评论了我的说说", time, true) +
           R"(<div class="f-single-content f-wrap")" + ids(tid, self.uin, "311", time) +
           R"(><div class="f-info"><p class="info">)" + body_text + "</p></div>" + images +
           "</div>\n" + comments_foot(commenters, time);
  } else if (kind == "mentioned" || kind == "participated" || kind == "other_owner" ||
             kind == "unknown_owner") {
    // All four are the actor's posts. The account appears as an "@" link in the title for
    // "mentioned", as the first commenter for "participated", and "unknown_owner" leaves the
    // author's name out of the title.
    owner = actor;
    std::string title = name_anchor(actor, actor.nickname) + "：" + body_text;
    std::string action = "评论了说说";
    if (kind == "mentioned") {
      title = name_anchor(actor, actor.nickname) + "：和 " +
              name_anchor(self, "@" + self.nickname) + " " + body_text;
      action = "提到了我";
    } else if (kind == "unknown_owner") {
      title = body_text;
      action = "赞了说说";
    }
    if (kind == "participated") commenters.insert(commenters.begin(), self);
    // The account must not be among the commenters here, which could happen when a friend in the
    // scenario has the same uin. At least one comment is kept, so the card still has a comment
    // list.
    if (kind == "other_owner") {
      commenters.erase(std::remove_if(commenters.begin(), commenters.end(),
                                      [&](const Person& p) { return p.uin == self.uin; }),
                       commenters.end());
      if (commenters.empty()) commenters.push_back(other);
    }
    html = root + head(actor, action, time, true) +
           post_body(ids(tid, actor.uin, "311", time), title, images) +
           comments_foot(commenters, time);
  } else if (kind == "other_app") {
    // Set on the card as well as in the markup, so both name the same application.
    appid = "4";
    html = root + R"(<i name="feed_data")" + ids(tid, self.uin, "4", time) + "></i>\n" +
           head(actor, "上传了新照片到相册", time, false) +
           post_body("", name_anchor(self, self.nickname) + "：" + body_text, images);
  } else if (kind == "gift") {
    // Keeps the appid "311" that moods have, so it takes more than the appid to tell a gift from a
    // mood.
    html = root + R"(<i name="feed_data")" + ids(tid, self.uin, "311", time) + "></i>\n" +
           head(actor, "送我一份礼物", time, false) +
           R"(<div class="f-single-content f-wrap"><div class="f-info"><p class="txt-box-title">)" +
           body_text + R"(</p><p class="info">)" + body_text + "</p></div>" + images + "</div>\n";
  } else if (kind == "blog") {
    appid = "2";
    // The feed_data element lies inside the content here, with an id that does not have the form
    // of a mood's. If the entry asks for no comments, the actor supplies one, which fits the
    // action in the head.
    html = root + head(actor, "评论了我的日志", time, false) +
           R"(<div class="f-single-content f-wrap"><i name="feed_data")" +
           ids("blog-" + std::to_string(serial), self.uin, "2", time) + R"( data-origuin=")" +
           self.uin + R"("></i><div class="f-info"><p class="txt-box-title">)" +
           name_anchor(self, self.nickname) + "的日志 《" + body_text +
           R"(》</p><p class="info">)" + body_text + "</p></div>" + images + "</div>\n" +
           comments_foot(commenters.empty() ? std::vector<Person>{actor} : commenters, time);
  } else {
    // Also reached when "kind" is missing, since it is then an empty text.
    std::string known;
    for (std::string_view each : kCardKinds)
      known += (known.empty() ? "" : ", ") + std::string(each);
    throw core::ValueError("scenario: a history card's \"kind\" must be one of " + known);
  }
  html += "</li>";

  HistoryCard card = listing(spec);
  card.time = time;
  // The same time goes into the card as text and into HistoryCard::time as a number.
  card.card =
      Json{{"abstime", std::to_string(time)}, {"appid", appid},   {"typeid", "0"},
           {"key", hex_serial("fk", serial)}, {"uin", owner.uin}, {"nickname", owner.nickname},
           {"html", std::move(html)}};
  context.content.cards.push_back(std::move(card));
}

// Finds the time of a literal card, whose "abstime" may be a number or a text of digits. At most
// 15 digits are accepted, so std::stoll cannot overflow. Anything else gives -1 instead of an
// error.
std::int64_t card_time(const Json& card) {
  const Json* abstime = core::member(card, "abstime");
  if (abstime == nullptr) return -1;
  if (abstime->is_number_integer()) return abstime->get<std::int64_t>();
  if (abstime->is_string()) {
    const std::string& text = abstime->get_ref<const std::string&>();
    if (!text.empty() && text.size() < 16 &&
        text.find_first_not_of("0123456789") == std::string::npos) {
      return std::stoll(text);
    }
  }
  return -1;
}

void generate_history(CardContext& context) {
  const Json& history = object_member(context.scenario, "history");
  for (const Json& entry : list_member(history, "cards")) {
    if (!entry.is_object()) {
      throw core::ValueError("scenario: each history card must be an object");
    }
    // An entry with its own "html" is passed on whole, including its listing members. It uses up
    // no serial and ignores "repeat".
    if (entry.contains("html")) {
      HistoryCard card = listing(entry);
      card.card = entry;
      card.time = card_time(entry);
      context.content.cards.push_back(std::move(card));
      continue;
    }
    // 0 is allowed and produces no card, although the entry is still checked to be an object.
    const std::int64_t repeat = integer_member(entry, "repeat", 1, 0, kMaxCount);
    for (std::int64_t r = 0; r < repeat; ++r) generate_card(context, entry, r);
  }
}

}  // namespace

std::string generated_tid(std::size_t index) {
  // Index 0 has serial 1 and gives "7c3e0b1a0000000000000001".
  return hex_serial("7c3e0b1a", index + 1);
}

std::string generated_photo_url(const Json& scenario, std::string_view key, char marker) {
  // The key stands after the "?", so it belongs to the query and not to the path. The format must
  // match parse_photo_target, which looks for the same "/psc?/V" and the slash before the marker.
  const Json& moods = object_member(scenario, "moods");
  return text_member(moods, "photo_scheme", "https") + "://" +
         text_member(moods, "photo_host", "a1.qpic.cn") + "/psc?/V" + std::string(key) + "/" +
         marker + "&ek=1&kp=1&pt=0";
}

// The reverse of generated_photo_url for the request target, without scheme and host. It returns
// false and leaves `key` and `marker` untouched when the target has another form. It does not
// check whether such a photo exists.
bool parse_photo_target(std::string_view target, std::string& key, char& marker) {
  constexpr std::string_view kPrefix = "/psc?/V";
  if (!target.starts_with(kPrefix)) return false;
  target.remove_prefix(kPrefix.size());
  const auto slash = target.find('/');
  // Refuses a missing slash, an empty key and a slash with nothing after it, which also makes
  // reading the next character valid.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= target.size()) return false;
  const char letter = target[slash + 1];
  // The marker must be a single letter: "/psc?/Vabc/b&ek=1" gives "abc" and 'b', while
  // "/psc?/Vabc/big" is refused because an "i" follows.
  const bool ends =
      slash + 2 == target.size() || target[slash + 2] == '&' || target[slash + 2] == '?';
  if (!ends || !((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'))) {
    return false;
  }
  key = std::string(target.substr(0, slash));
  marker = letter;
  return true;
}

// Settings and friends are read before anything is generated, so errors in them surface first. An
// error anywhere throws, and the half-filled content is dropped.
Content generate_content(const Json& scenario, const Account& account) {
  Content content;
  const std::vector<Person> friends = friends_of(scenario);
  const MoodSettings moods = mood_settings(scenario);
  for (std::size_t i = 0; i < moods.count; ++i) {
    content.moods.push_back(mood_item(scenario, moods, account, friends, i, content));
  }
  // Literal moods follow the generated ones unchanged, and no photos are registered for them.
  for (const Json& item : list_member(object_member(scenario, "moods"), "items")) {
    content.moods.push_back(item);
  }
  generate_mobile(scenario, moods, account, friends, content);
  // The context refers to the locals above and to `content`, all of which stay alive until the
  // cards are done.
  CardContext context{scenario, account, friends, moods, content};
  generate_history(context);
  return content;
}

}  // namespace velmora::fake_qzone
