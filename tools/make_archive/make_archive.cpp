/*
 * Fills a new account archive with invented posts by way of the records parsers and the archive's
 * own ingest. make_archive derives a Plan for each post index from the seed, renders the plans as
 * mood items, mobile feed items and history card markup, parses these and stores the records in
 * batches. It then replaces identifiers, settles the photo slots and fills the emoji cache;
 * identifiers come before slots because photo file names contain the slot ids. Choices are drawn
 * from stream with the seed, a purpose and an index, so equal specs lead to equal choices.
 */
#include "tools/make_archive/make_archive.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vips/vips8>

#include "archive/accounts.h"
#include "archive/sqlite.h"
#include "archive/storage.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "media/parsing.h"
#include "media/quality.h"
#include "records/history.h"
#include "records/mobile.h"
#include "records/mood.h"

namespace velmora::make_archive {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr std::size_t kBatch = 30;
// These bound a post's own moment only. Reactions come later, feed items and cards by up to 40
// days, so some times fall into 2025.
constexpr std::int64_t kFirstMoment = 1325376000;  // 2012-01-01 UTC
constexpr std::int64_t kLastMoment = 1735603200;   // 2024-12-31 UTC

// splitmix64: small, fast and the same on every platform, unlike the standard distributions.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The state moves on by a fixed step and the lines below scramble a copy of it, so a sequence
    // depends on nothing but the starting state.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  std::int64_t below(std::int64_t n) {
    // A range of zero or less gives 0 without advancing the state.
    return n <= 0 ? 0 : static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(n));
  }
  // Uniform in [low, high].
  std::int64_t between(std::int64_t low, std::int64_t high) { return low + below(high - low + 1); }
  // The top 53 bits fill a double exactly and give a value in [0, 1), so p = 0 never passes and p
  // = 1 always does.
  bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
  template <typename T>
  const T& pick(const std::vector<T>& values) {
    // The list must not be empty, as index 0 would be read even then.
    return values[static_cast<std::size_t>(below(static_cast<std::int64_t>(values.size())))];
  }

 private:
  std::uint64_t state_;
};

// An independent stream for one purpose and one index, so that every phase can rebuild what an
// earlier one decided without keeping it.
Rng stream(std::uint64_t seed, std::uint64_t purpose, std::uint64_t index) {
  // One mixing round over seed and purpose sets neighbouring values far apart. The odd multiplier
  // below then gives different indices different starting states.
  Rng mix(seed * 0x100000001b3ULL + purpose);
  const std::uint64_t base = mix.next();
  return Rng(base ^ (index * 0xd6e8feb86659fd93ULL));
}

// These values enter the seed mix, so renumbering one changes what its phase generates for every
// seed.
enum Purpose : std::uint64_t { kPlan = 1, kIds, kSlots, kImages };

struct Person {
  std::string uin;
  std::string nickname;
};

const std::vector<Person>& friends() {
  // The list includes markup characters, quotes, an emoji, an empty nickname and an empty number,
  // so escaping and missing fields occur in generated data. Draws pick by position: adding or
  // moving an entry changes what a given seed yields.
  static const std::vector<Person> people = {
      {"20002", "小明"},        {"30003", "小红"},      {"40004", "阿杰"},  {"50005", "林小夏"},
      {"60006", "Tom & Jerry"}, {"70007", "糖<盐>"},    {"80008", "山川"},  {"90009", "😀笑笑"},
      {"110011", "王老师"},     {"120012", "橘子汽水"}, {"130013", ""},     {"", "匿名好友"},
      {"140014", "\"引号\"君"}, {"150015", "it's me"},  {"160016", "北风"},
  };
  return people;
}

// Friends that the card markup can name: a number is needed for a name-card link.
const Person& some_friend(Rng& rng) {
  const auto& people = friends();
  // Draws again until the entry has a number, so the count of draws varies, though equally for
  // equal streams. The loop ends because most entries have one.
  for (;;) {
    const Person& p = rng.pick(people);
    if (!p.uin.empty()) return p;
  }
}

const std::vector<std::string>& phrases() {
  // As with the friends, position decides what a seed picks. Some phrases contain angle brackets,
  // ampersands, quotes or a tab, which have to survive escaping and parsing.
  static const std::vector<std::string> values = {
      "今天天气很好，去公园散步了",
      "周末去爬山，看日出",
      "加班到深夜，终于把项目做完了",
      "新买的相机到了，试拍几张",
      "和老朋友一起吃火锅",
      "下雨天适合在家看书",
      "又是一年毕业季",
      "猫咪今天特别黏人",
      "第一次做蛋糕，居然成功了",
      "地铁上看到一个很有意思的广告",
      "谢谢大家的祝福",
      "期末考试终于结束了！",
      "深夜的城市很安静",
      "旅行的意义是什么呢？",
      "早起跑步五公里",
      "今天的晚霞好美",
      "Happy New Year!",
      "学会了一首新歌",
      "阳台上的花开了",
      "想念家乡的味道",
      "a < b && c > d，程序员的浪漫",
      "他说 \"明天见\"，可是没有明天了",
      "It's a good day",
      "长城好长\t好长",
  };
  return values;
}

const std::vector<std::string>& short_replies() {
  static const std::vector<std::string> values = {
      "哈哈哈", "好看！",     "在哪里拍的？", "同去同去", "羡慕",     "加油",
      "太棒了", "下次带上我", "😂😂😂",          "赞",       "真的假的", "晚安",
  };
  return values;
}

std::string emoji_token(Rng& rng) {
  // Mostly a small set of codes (so the cache holds many of them), sometimes a long one.
  const std::int64_t code = rng.chance(0.9) ? rng.between(100, 130) : rng.between(400000, 400400);
  return "[em]e" + std::to_string(code) + "[/em]";
}

std::string mention_token(const Person& who) {
  // text_markup searches for exactly these markers, so both must change together. A nickname
  // containing ",who:1}" would end the token early.
  return "@{uin:" + who.uin + ",nick:" + who.nickname + ",who:1}";
}

// A mood text as the service sends it, with its inline tokens.
std::string mood_text(Rng& rng) {
  std::string text;
  if (rng.chance(0.03)) text += rng.chance(0.5) ? "：\n" : "\n\n";
  // Mostly one to four phrases; three texts in a hundred get twelve, which gives long, often
  // multi-line posts.
  const int count = rng.chance(0.03) ? 12 : static_cast<int>(rng.between(1, 4));
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += rng.chance(0.3) ? "\n" : "，";
    text += rng.pick(phrases());
    if (rng.chance(0.12)) text += " " + mention_token(some_friend(rng)) + " ";
    if (rng.chance(0.2)) text += emoji_token(rng);
  }
  return text;
}

std::string comment_text(Rng& rng) {
  std::string text = rng.pick(short_replies());
  if (rng.chance(0.2)) text += emoji_token(rng);
  if (rng.chance(0.1)) text = mention_token(some_friend(rng)) + " " + text;
  return text;
}

struct Reply {
  Person who;
  std::string text;
  std::int64_t time = 0;
};

struct Comment {
  Person who;
  std::string text;
  std::int64_t time = 0;
  std::vector<Reply> replies;
};

enum class Kind { kOwn, kRelated, kGift, kBlog };

enum class CardStyle {
  kStrictLike,  // the account's own mood, its feed data first: source "history"
  kStrictComment,
  kDeepLike,  // the actor's number comes first: judged from the title, "deep-history"
  kDeepComment,
  kRelatedMention,  // another person's post that mentions the account
  kRelatedComment,  // another person's post the account commented on
  kGift,
  kBlog,
};

struct Card {
  CardStyle style;
  // For related and gift cards this is the post's author; for the other styles it is a friend who
  // reacted.
  Person actor;
  std::int64_t time = 0;  // 0: the card shows no time
  std::size_t size = 0;   // the size the markup is padded to
  bool legacy = false;    // stored as an older parser did: no social_version, nothing read
};

// Everything one post is made of; the phases rebuild their items from it.
struct Plan {
  Kind kind = Kind::kOwn;
  // 24 hex digits that the mood item, the feed items and the cards of a post share, which is what
  // ties its records together. Blog cards put "blog-" in front.
  std::string tid;
  std::string text;
  Person author;
  std::int64_t published = 0;  // 0: not in the visible list
  // Times of the post's mobile feed items (the feed shows a mood again when friends react to it);
  // 0 for an item without time.
  std::vector<std::int64_t> mobile;
  std::vector<Card> cards;
  int photos = 0;
  bool offsite = false;  // one more photo on a host that is no photo host
  std::vector<Person> likers;
  // In order of time, at most five, each with up to two replies.
  std::vector<Comment> comments;
};

std::string hex_id(Rng& rng, std::size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  while (out.size() < digits) {
    // Each draw supplies 16 digits, lowest bits first, and what is left of the last draw is
    // dropped: 24 digits take two draws.
    std::uint64_t bits = rng.next();
    for (int i = 0; i < 16 && out.size() < digits; ++i, bits >>= 4) out += kHex[bits & 15];
  }
  return out;
}

std::vector<Person> likers(Rng& rng) {
  std::vector<Person> out;
  const auto& people = friends();
  // This is the number of tries, not of likers. A friend drawn twice is entered once, so the list
  // can come out shorter.
  const std::int64_t count = rng.chance(0.4) ? 0 : rng.between(1, 8);
  std::set<std::size_t> taken;
  for (std::int64_t i = 0; i < count; ++i) {
    const auto at = static_cast<std::size_t>(rng.below(static_cast<std::int64_t>(people.size())));
    if (taken.insert(at).second) out.push_back(people[at]);
  }
  return out;
}

std::vector<Comment> comments(Rng& rng, std::int64_t after, const Person& owner) {
  std::vector<Comment> out;
  const std::int64_t count = rng.chance(0.45) ? 0 : rng.between(1, 5);
  // One clock runs through comments and replies alike, so each entry is later than the one before
  // it.
  std::int64_t time = after;
  for (std::int64_t i = 0; i < count; ++i) {
    time += rng.between(60, 86400 * 3);
    // Braced initialisers are evaluated left to right, so the friend is drawn before the text on
    // every compiler.
    Comment comment{some_friend(rng), comment_text(rng), time, {}};
    const std::int64_t replies = rng.chance(0.7) ? 0 : rng.between(1, 2);
    for (std::int64_t r = 0; r < replies; ++r) {
      time += rng.between(30, 7200);
      // The first reply comes from the post's owner, a second one from the commenter.
      comment.replies.push_back({r % 2 == 0 ? owner : comment.who, comment_text(rng), time});
    }
    out.push_back(std::move(comment));
  }
  return out;
}

std::size_t card_size(Rng& rng) {
  return static_cast<std::size_t>(rng.between(3000, 8000));
}

Plan make_plan(const ArchiveSpec& spec, std::int64_t index) {
  // Every decision below comes from this one stream, so adding, removing or moving a draw changes
  // the rest of the plan for existing seeds. The stream depends on the index but not on the number
  // of posts: a larger archive begins with the same plans as a smaller one.
  Rng rng = stream(spec.seed, kPlan, static_cast<std::uint64_t>(index));
  Plan plan;
  plan.tid = hex_id(rng, 24);
  const Person account{spec.uin, spec.nickname};
  const double roll = static_cast<double>(rng.below(1000)) / 1000.0;
  // Of the 1000 equally likely rolls, 860 give own moods, 90 related posts, 30 gifts and 20 blog
  // entries.
  plan.kind = roll < 0.86   ? Kind::kOwn
              : roll < 0.95 ? Kind::kRelated
              : roll < 0.98 ? Kind::kGift
                            : Kind::kBlog;
  const std::int64_t moment = rng.between(kFirstMoment, kLastMoment);
  const auto later = [&](std::int64_t from) { return from + rng.between(60, 86400 * 40); };

  switch (plan.kind) {
    case Kind::kOwn: {
      plan.author = account;
      plan.text = mood_text(rng);
      // A mood that is not visible keeps published at 0, so it is left out of the mood list and
      // turns up only in the mobile feed or on cards.
      const bool visible = rng.chance(0.92);
      if (visible) plan.published = moment;
      // Decided once for the whole mood, so its feed items and cards either all have times or all
      // lack them. For visible moods the draw is not made.
      const bool timeless = !visible && rng.chance(0.08);
      if (rng.chance(visible ? 0.85 : 0.7)) {
        const std::int64_t items = rng.chance(0.55) ? 1 : 2;
        for (std::int64_t m = 0; m < items; ++m)
          plan.mobile.push_back(timeless ? 0 : later(moment));
      }
      const std::int64_t roll_cards = rng.below(100);
      // Out of 100 rolls, 50 give no card, 33 one, 13 two and 4 three.
      std::int64_t cards = roll_cards < 50 ? 0 : roll_cards < 83 ? 1 : roll_cards < 96 ? 2 : 3;
      // A mood in neither the list nor the feed would leave no record at all without at least one
      // card.
      if (!visible && plan.mobile.empty() && cards == 0) cards = 1;
      for (std::int64_t c = 0; c < cards; ++c) {
        static constexpr CardStyle kStyles[] = {CardStyle::kStrictLike, CardStyle::kStrictComment,
                                                CardStyle::kDeepLike, CardStyle::kDeepComment};
        Card card{kStyles[rng.below(4)], some_friend(rng), timeless ? 0 : later(moment),
                  card_size(rng), false};
        // Only the two strict styles can be legacy; for the deep styles the short circuit skips
        // the draw.
        card.legacy =
            (card.style == CardStyle::kStrictLike || card.style == CardStyle::kStrictComment) &&
            rng.chance(0.03);
        plan.cards.push_back(std::move(card));
      }
      // The photo count is drawn only when this passes, so another photo_ratio changes the likers
      // and comments of a plan too, not just its photos.
      if (rng.chance(spec.photo_ratio)) {
        plan.photos = static_cast<int>(rng.between(1, 9));
        // mood_item alone writes the offsite photo, and only visible moods get a mood item.
        plan.offsite = visible && rng.chance(0.03);
      }
      plan.likers = likers(rng);
      plan.comments = comments(rng, moment, account);
      break;
    }
    // For related posts, gifts and blog entries published stays 0 and mobile stays empty. Cards
    // are their only source, which is why each of these cases adds at least one.
    case Kind::kRelated: {
      plan.author = some_friend(rng);
      // One draw per statement: the operands of + are evaluated in no fixed order.
      plan.text = rng.pick(phrases()) + " " + mention_token(account) + " ";
      plan.text += rng.pick(phrases());
      const std::int64_t cards = rng.between(1, 3);
      for (std::int64_t c = 0; c < cards; ++c) {
        Card card{rng.chance(0.5) ? CardStyle::kRelatedMention : CardStyle::kRelatedComment,
                  plan.author, later(moment), card_size(rng), false};
        plan.cards.push_back(std::move(card));
      }
      if (rng.chance(0.3)) plan.photos = static_cast<int>(rng.between(1, 3));
      plan.comments = comments(rng, moment, plan.author);
      break;
    }
    case Kind::kGift:
      plan.author = some_friend(rng);
      plan.text = rng.chance(0.5) ? "生日快乐！" : "送你一朵小红花";
      plan.cards.push_back({CardStyle::kGift, plan.author, later(moment), card_size(rng), false});
      break;
    case Kind::kBlog: {
      plan.author = account;
      plan.text = rng.pick(phrases());
      const std::int64_t cards = rng.between(1, 2);
      for (std::int64_t c = 0; c < cards; ++c) {
        plan.cards.push_back(
            {CardStyle::kBlog, some_friend(rng), later(moment), card_size(rng), false});
      }
      plan.comments = comments(rng, moment, account);
      break;
    }
  }
  return plan;
}

// ---- Photo URLs ----

std::string photo_base(const Plan& plan, int position) {
  // Photos spread over four hosts by position: position 5 goes to a2, since 1 + 5 % 4 = 2. The tid
  // and the position keep the addresses of different photos apart.
  return "https://a" + std::to_string(1 + position % 4) + ".qpic.cn/psc?/V5" + plan.tid + "/" +
         std::to_string(position);
}
std::string photo_url(const Plan& plan, int position, char size) {
  // The size letter is all that differs between the renditions of one photo, so they share their
  // base.
  return photo_base(plan, position) + "/" + size + "&ek=1&kp=1&pt=0&bo=gAJAAQAAAAA";
}
std::string offsite_url(const Plan& plan) {
  return "https://img.example.com/moods/" + plan.tid + ".jpg";
}

// ---- Items of the mood list and the mobile feed ----

Json person_json(const Person& p, const char* name_key = "nickname") {
  return Json{{"uin", p.uin}, {name_key, p.nickname}};
}

Json mood_item(const Plan& plan) {
  Json pic = Json::array();
  for (int p = 0; p < plan.photos; ++p) {
    pic.push_back(Json{{"url1", photo_url(plan, p, 'm')},
                       {"url2", photo_url(plan, p, 'm')},
                       {"url3", photo_url(plan, p, 'b')},
                       {"smallurl", photo_url(plan, p, 's')},
                       {"width", 1080},
                       {"height", 1440}});
  }
  if (plan.offsite)
    pic.push_back(Json{{"url1", offsite_url(plan)}, {"smallurl", offsite_url(plan)}});
  Json likes = Json::array();
  for (const Person& p : plan.likers) likes.push_back(person_json(p));
  Json comments = Json::array();
  for (const Comment& c : plan.comments) {
    Json replies = Json::array();
    for (const Reply& r : c.replies) {
      replies.push_back(Json{{"uin", r.who.uin},
                             {"name", r.who.nickname},
                             {"content", r.text},
                             {"create_time", r.time}});
    }
    comments.push_back(Json{{"uin", c.who.uin},
                            {"name", c.who.nickname},
                            {"content", c.text},
                            {"create_time", c.time},
                            {"list_3", std::move(replies)}});
  }
  return Json{{"tid", plan.tid},
              {"content", plan.text},
              {"created_time", plan.published},
              {"uin", plan.author.uin},
              {"name", plan.author.nickname},
              {"pic", std::move(pic)},
              {"likelist", std::move(likes)},
              {"likenum", static_cast<std::int64_t>(plan.likers.size())},
              {"commentlist", std::move(comments)},
              {"cmtnum", static_cast<std::int64_t>(plan.comments.size())}};
}

Json mobile_item(const Plan& plan, std::size_t item) {
  // The item number keeps the keys of two feed entries for one mood apart, while cellid below is
  // the same in both.
  Json comm{{"feedskey", "fk_" + plan.tid + "_" + std::to_string(item)}};
  // A zero time is left out altogether instead of being written as 0.
  if (plan.mobile[item] != 0) comm["time"] = plan.mobile[item];
  Json pictures = Json::array();
  for (int p = 0; p < plan.photos; ++p) {
    pictures.push_back(Json{
        {"photourl",
         {{"0", {{"url", photo_url(plan, p, 'b')}}}, {"1", {{"url", photo_url(plan, p, 'm')}}}}}});
  }
  Json comments = Json::array();
  for (const Comment& c : plan.comments) {
    // Replies are not written here; they enter the archive through mood items and card markup
    // only.
    comments.push_back(Json{{"user", person_json(c.who)}, {"content", c.text}, {"date", c.time}});
  }
  return Json{{"comm", std::move(comm)},
              {"original",
               {{"cell_userinfo", {{"user", person_json(plan.author)}}},
                {"cell_id", {{"cellid", plan.tid}}},
                {"cell_summary", {{"summary", plan.text}}},
                {"cell_pic", {{"picdata", std::move(pictures)}}},
                {"cell_comment", {{"comments", std::move(comments)}}}}}};
}

// ---- History card markup ----

std::string escape(std::string_view text) {
  return core::html_escape(text);
}

std::string name_card(const Person& p, std::string_view classes, std::string_view text) {
  // Only the visible text is escaped. The number and the classes go in as they are, so they must
  // be free of markup characters.
  return "<a class=\"" + std::string(classes) + "\" href=\"http://user.qzone.qq.com/" + p.uin +
         "\" link=\"nameCard_" + p.uin + "\">" + escape(text) + "</a>";
}

// A text with its tokens as the feeds show them: mentions become name-card anchors, emoji codes
// stay as written.
std::string text_markup(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = text.find("@{uin:", pos);
    // Each search starts at the previous hit and a miss is handed on as npos, so the single test
    // of end covers all three.
    const std::size_t comma = at == std::string_view::npos ? at : text.find(",nick:", at);
    const std::size_t end = comma == std::string_view::npos ? comma : text.find(",who:1}", comma);
    if (end == std::string_view::npos) break;
    // Plain text is escaped piece by piece, which leaves the anchors placed between the pieces
    // intact.
    out += escape(text.substr(pos, at - pos));
    // Both "@{uin:" and ",nick:" are 6 characters long and ",who:1}" is 7. The token
    // "@{uin:20002,nick:小明,who:1}" thus gives the number 20002 and an anchor that shows "@小明".
    const Person who{std::string(text.substr(at + 6, comma - at - 6)),
                     std::string(text.substr(comma + 6, end - comma - 6))};
    out += name_card(who, "nickname c_tx q_namecard", "@" + who.nickname);
    pos = end + 7;
  }
  // Whatever follows the last complete token, an unfinished one included, is treated as plain
  // text.
  out += escape(text.substr(pos));
  return out;
}

std::string date_label(std::int64_t time) {
  // The label has no year. A card's full moment is in its abstime values, but comments inside a
  // card have nothing beyond this label.
  return time == 0 ? std::string() : core::format_in_shanghai(time, "%m月%d日 %H:%M");
}

std::string comment_item(const Person& who, std::string_view text, std::int64_t time,
                         std::string_view replies) {
  std::string out = "<li class=\"comments-item bor3\" data-type=\"commentroot\" data-uin=\"" +
                    who.uin + "\" data-nick=\"" + escape(who.nickname) +
                    "\"><div class=\"comments-item-bd\"><div class=\"comments-content\">" +
                    name_card(who, "nickname name c_tx q_namecard", who.nickname) + "：" +
                    text_markup(text) +
                    "<div class=\"comments-op\"><span class=\"ui-mr10 state\">" + date_label(time) +
                    "</span><a class=\"act-reply\" href=\"javascript:;\" title=\"回复\">回复</a>"
                    "</div></div>";
  if (!replies.empty()) {
    out +=
        "<div class=\"comments-list mod-comments-sub\"><ul>" + std::string(replies) + "</ul></div>";
  }
  return out + "</div></li>\n";
}

std::string comments_markup(const std::vector<Comment>& comments, const Person& owner,
                            std::size_t limit) {
  std::string out;
  std::size_t shown = 0;
  for (const Comment& c : comments) {
    // With a limit of 3, shown is 0, 1 and 2 for the comments written, and the loop stops at the
    // fourth.
    if (shown++ == limit) break;
    std::string replies;
    for (const Reply& r : c.replies) {
      // The reply names its addressee: one written by the commenter goes to the post's owner, one
      // by anybody else to the commenter.
      replies +=
          "<li class=\"comments-item\" data-type=\"replyroot\" data-uin=\"" + r.who.uin +
          "\" data-nick=\"" + escape(r.who.nickname) + "\"><div class=\"comments-content\">" +
          name_card(r.who, "nickname name c_tx q_namecard", r.who.nickname) + " 回复" +
          name_card(r.who.uin == c.who.uin ? owner : c.who, "nickname name c_tx q_namecard",
                    "@" + (r.who.uin == c.who.uin ? owner : c.who).nickname) +
          "：" + text_markup(r.text) + "<div class=\"comments-op\"><span class=\"ui-mr10 state\">" +
          date_label(r.time) + "</span></div></div></li>";
    }
    out += comment_item(c.who, c.text, c.time, replies);
  }
  return out;
}

std::string avatar(const Person& p) {
  return "<div class=\"user-pto\"><a href=\"http://user.qzone.qq.com/" + p.uin +
         "\" class=\"f-s-a q_namecard\" link=\"nameCard_" + p.uin +
         "\"><img class=\"user-avatar\" src=\"https://qlogo2.store.qq.com/qzone/" + p.uin + "/" +
         p.uin + "/50\" alt=\"\"></a></div>";
}

// The head: the actor's avatar and name, the action, and the card's date. `numbered` writes the
// actor's number as data-uin, which puts it before the post's own number in the markup.
std::string head(const Person& actor, std::string_view action, std::int64_t time, bool numbered) {
  std::string name = "<a class=\"f-name q_namecard\" ";
  if (numbered) name += "data-uin=\"" + actor.uin + "\" ";
  name += "href=\"http://user.qzone.qq.com/" + actor.uin + "\" link=\"nameCard_" + actor.uin +
          "\">" + escape(actor.nickname) + "</a>";
  return "<div class=\"f-single-head f-aside\">" + avatar(actor) +
         "<div class=\"user-info\"><div class=\"f-nick\">" + name + "<span class=\"state\">" +
         std::string(action) + "</span></div><div class=\"info-detail\"><span class=\"ui-mr8\">" +
         date_label(time) + "</span></div></div></div>\n";
}

std::string images(const Plan& plan, int limit) {
  if (plan.photos == 0) return "";
  std::string out = "<div class=\"img-box\">";
  // The deep styles pass a limit of 9, the most photos a plan can have, and so show them all; the
  // others show at most three. The offsite photo does not appear on cards.
  for (int p = 0; p < std::min(plan.photos, limit); ++p) {
    out += "<a class=\"img-item\" href=\"javascript:;\"><img src=\"" +
           escape(photo_url(plan, p, 'm')) + "\" trueSrc=\"" + escape(photo_url(plan, p, 'b')) +
           "\"></a>";
  }
  return out + "</div>\n";
}

// What the feeds put around a card's content: the operation bar, the like strip with avatars and
// the comment box. Nothing here names a number, a tid, a state or a photo, so it changes no record.
std::string padding(std::size_t target, std::size_t have, Rng& rng) {
  std::string out =
      "<div class=\"f-single-op\"><div class=\"op-list\">"
      "<a class=\"item qz_like_btn_v3\" href=\"javascript:;\" title=\"赞\"><i class=\"fui-icon "
      "icon-op-praise\"></i><span class=\"item-txt\">赞</span></a>"
      "<a class=\"item qz_btn_reply\" href=\"javascript:;\" title=\"评论\"><i class=\"fui-icon "
      "icon-op-comment\"></i><span class=\"item-txt\">评论</span></a>"
      "<a class=\"item qz_retweet_btn\" href=\"javascript:;\" title=\"转发\"><i class=\"fui-icon "
      "icon-op-share\"></i><span class=\"item-txt\">转发</span></a></div></div>\n"
      "<div class=\"f-like-list f-like\"><div class=\"user-list\">";
  // The 400 bytes leave room for one more avatar link and the closing part below, so padding stops
  // a little short of the target rather than past it. A card already near or above its target gets
  // only the fixed parts.
  while (have + out.size() + 400 < target) {
    const std::string face = std::to_string(rng.between(10000, 99999999));
    out +=
        "<a class=\"item\" href=\"javascript:;\" target=\"_blank\"><img class=\"like-pic\" "
        "src=\"https://qlogo" +
        std::to_string(rng.between(1, 4)) + ".store.qq.com/qzone/" + face + "/" + face +
        "/30\" alt=\"\" width=\"30\" height=\"30\"></a>";
  }
  out +=
      "</div></div>\n<div class=\"comment-box\"><div class=\"textinput textarea c_tx2\" "
      "contenteditable=\"true\">评论</div></div>\n";
  return out;
}

struct CardMarkup {
  std::string html;
  Json abstime;  // the card object's abstime, or null
};

CardMarkup card_markup(const Plan& plan, const Card& card, const ArchiveSpec& spec, Rng& rng) {
  const Person account{spec.uin, spec.nickname};
  // Without a time this stays empty: the root id then contains "0", data-abstime is empty and the
  // returned abstime is null.
  const std::string time = card.time == 0 ? "" : std::to_string(card.time);
  const std::string root = "<li class=\"f-single f-s-s\" id=\"fct_" + card.actor.uin + "_311_0_" +
                           (time.empty() ? "0" : time) + "_0_1\">\n";
  std::string body;
  switch (card.style) {
    case CardStyle::kStrictLike:
    case CardStyle::kStrictComment: {
      const bool like = card.style == CardStyle::kStrictLike;
      // The feed_data element stands before the head, so the first number given as data-uin is the
      // account's and not the actor's.
      body = "<i name=\"feed_data\" data-tid=\"" + plan.tid + "\" data-uin=\"" + spec.uin +
             "\" data-appid=\"311\" data-abstime=\"" + time + "\" data-origuin=\"" + spec.uin +
             "\"></i>\n" +
             head(card.actor, like ? "赞了我的说说" : "评论了我的说说", card.time, false) +
             "<div class=\"f-single-content f-wrap\"><div class=\"f-item\"><div class=\"f-info\">"
             "<div class=\"txt-box\"><p class=\"txt-box-title ellipsis-one\">" +
             name_card(account, "nickname name c_tx q_namecard", account.nickname) + "：" +
             text_markup(plan.text) + "</p></div></div>\n" + images(plan, 3) + "</div></div>\n";
      break;
    }
    case CardStyle::kDeepLike:
    case CardStyle::kDeepComment: {
      const bool like = card.style == CardStyle::kDeepLike;
      // This style has no feed_data element. The tid and the account's number sit on the content
      // block, behind the data-uin that head writes for the actor.
      body = head(card.actor, like ? "赞了我的说说" : "评论了我的说说", card.time, true) +
             "<div class=\"f-single-content f-wrap\" data-tid=\"" + plan.tid + "\" data-uin=\"" +
             spec.uin + "\" data-appid=\"311\" data-abstime=\"" + time +
             "\"><div class=\"f-info\"><div class=\"txt-box\"><p class=\"txt-box-title "
             "ellipsis-one\">" +
             name_card(account, "nickname name c_tx q_namecard", account.nickname) + "：" +
             text_markup(plan.text) + "</p></div></div>\n" + images(plan, 9) + "</div>\n";
      break;
    }
    case CardStyle::kRelatedMention:
    case CardStyle::kRelatedComment: {
      // Both data-uin values name the post's author here. The account itself appears in the text's
      // mention and, for kRelatedComment, in the comment added further down.
      body = head(plan.author, card.style == CardStyle::kRelatedMention ? "提到了我" : "评论了说说",
                  card.time, true) +
             "<div class=\"f-single-content f-wrap\" data-tid=\"" + plan.tid + "\" data-uin=\"" +
             plan.author.uin + "\" data-appid=\"311\" data-abstime=\"" + time +
             "\"><div class=\"f-info\"><div class=\"txt-box\"><p class=\"txt-box-title "
             "ellipsis-one\">" +
             name_card(plan.author, "nickname name c_tx q_namecard", plan.author.nickname) + "：" +
             text_markup(plan.text) + "</p></div></div>\n" + images(plan, 3) + "</div>\n";
      break;
    }
    case CardStyle::kGift:
      // The gift's message goes into the info paragraph and the title stays empty, unlike in the
      // mood styles.
      body =
          "<i name=\"feed_data\" data-tid=\"" + plan.tid + "\" data-uin=\"" + spec.uin +
          "\" data-appid=\"311\" data-abstime=\"" + time + "\"></i>\n" +
          head(card.actor, "送我一份礼物", card.time, false) +
          "<div class=\"f-single-content f-wrap\"><div class=\"f-info\"><p class=\"txt-box-title\">"
          "</p><p class=\"info\">" +
          escape(plan.text) + "</p></div></div>\n";
      break;
    case CardStyle::kBlog:
      // The prefix keeps a blog entry's tid from ever equalling that of a mood, and the appid
      // differs from the 311 of the other styles.
      body = head(card.actor, "评论了我的日志", card.time, false) +
             "<div class=\"f-single-content f-wrap\"><i name=\"feed_data\" data-tid=\"blog-" +
             plan.tid + "\" data-uin=\"" + spec.uin + "\" data-origuin=\"" + spec.uin +
             "\" data-abstime=\"" + time +
             "\" data-appid=\"2\"></i><div class=\"f-info\"><p class=\"txt-box-title\">" +
             name_card(account, "nickname", account.nickname) + "的日志 《" + escape(plan.text) +
             "》</p><p class=\"info\">" + escape(plan.text) + "</p></div></div>\n";
      break;
  }
  std::string foot = "<div class=\"f-single-foot\"><div class=\"comments-list\"><ul>\n";
  if (card.style != CardStyle::kGift) {
    // A plan has at most five comments, so kDeepComment cards show them all, while other cards may
    // show fewer than the post has.
    foot +=
        comments_markup(plan.comments, plan.author, card.style == CardStyle::kDeepComment ? 5 : 3);
  }
  if (card.style == CardStyle::kRelatedComment) {
    // The account's comment is not part of plan.comments, so it is appended after the limited list
    // and cannot be cut off by it. It bears the card's own time.
    foot += comment_item(account, "好看" + emoji_token(rng), card.time, "");
  }
  foot += "</ul></div>\n";
  std::string html = root + body + foot;
  // The foot's outer div is still open, so the padding lands inside it before this closes both it
  // and the root element. The 16 allows for those 11 bytes of closing tags.
  html += padding(card.size, html.size() + 16, rng) + "</div></li>";
  return {std::move(html), card.time == 0 ? Json(nullptr) : Json(card.time)};
}

// ---- Storing ----

class Batches {
 public:
  // The archive must outlive this object. Nothing is flushed on destruction, so the caller has to
  // call flush after the last add.
  Batches(archive::Archive& archive, std::string job) : archive_(archive), job_(std::move(job)) {}
  void add(Json record, std::string_view phase) {
    // The flush has to come before phase_ changes, because it labels the pending records with the
    // current value. A batch therefore never mixes phases.
    if (phase != phase_) flush();
    phase_ = phase;
    pending_.push_back(std::move(record));
    if (pending_.size() == kBatch) flush();
  }
  void flush() {
    if (pending_.empty()) return;
    // Pages start at 1 and count on across phases.
    ++page_;
    archive_.ingest(pending_, job_, Json{{"phase", phase_}, {"page", page_}});
    pending_ = Json::array();
  }

 private:
  archive::Archive& archive_;
  std::string job_;
  std::string phase_;
  std::int64_t page_ = 0;
  Json pending_ = Json::array();
};

// A version-4 UUID without dashes made from the seed, so that equal seeds give equal identifiers.
std::string stable_id(Rng& rng) {
  std::string id = hex_id(rng, 32);
  // Position 12 holds the version digit and position 16 the variant, which has to be 8, 9, a or b.
  id[12] = '4';
  id[16] = "89ab"[rng.below(4)];
  return id;
}

// ingest and merge give random identifiers and the current time; replace them with values drawn
// from the seed, in row order, which the fixed order of the batches makes repeatable.
void settle_identities(archive::Connection& db, std::uint64_t seed, const std::string& job) {
  archive::Transaction tx(db);
  // The post ids change before the rows that refer to them, so foreign keys may be checked only at
  // commit. SQLite drops this setting when a transaction ends, so it has to be set inside it.
  db.exec("PRAGMA defer_foreign_keys = ON");
  db.exec("CREATE TEMP TABLE id_map (old TEXT PRIMARY KEY, new TEXT NOT NULL, created TEXT)");
  Rng rng = stream(seed, kIds, 0);
  {
    auto insert = db.prepare("INSERT INTO id_map (old, new, created) VALUES (?, ?, ?)");
    auto posts = db.prepare("SELECT id FROM posts ORDER BY rowid");
    const auto start = core::Micros(std::chrono::seconds(1735689600));  // 2025-01-01 UTC
    std::int64_t n = 0;
    while (posts.step()) {
      // Creation times rise by 37.123 ms per row: the first post gets start plus 37,123
      // microseconds, the third start plus 111,369. They are distinct and follow row order.
      const auto when = start + std::chrono::microseconds(++n * 37'123);
      // A statement that has run must be reset before new values can be bound to it.
      insert.reset();
      insert.bind_all(posts.text(0), stable_id(rng), core::format_bookkeeping(when)).run();
    }
  }
  // Posts and both referring tables are rewritten from the same map while it still holds the old
  // ids. It is then emptied to serve again for the media ids.
  db.exec(
      "UPDATE posts SET id = (SELECT new FROM id_map WHERE old = posts.id), "
      "created_at = (SELECT created FROM id_map WHERE old = posts.id);"
      "UPDATE evidence SET post_id = (SELECT new FROM id_map WHERE old = evidence.post_id);"
      "UPDATE media SET post_id = (SELECT new FROM id_map WHERE old = media.post_id);"
      "DELETE FROM id_map;");
  {
    // The block ends before DROP TABLE, so this statement no longer holds on to id_map by then.
    auto insert = db.prepare("INSERT INTO id_map (old, new) VALUES (?, ?)");
    auto slots = db.prepare("SELECT id FROM media ORDER BY rowid");
    while (slots.step()) {
      insert.reset();
      insert.bind_all(slots.text(0), stable_id(rng)).run();
    }
  }
  db.exec(
      "UPDATE media SET id = (SELECT new FROM id_map WHERE old = media.id);"
      "DROP TABLE id_map;");
  db.run("UPDATE jobs SET id = ? WHERE id = ?", stable_id(rng), job);
  tx.commit();
}

// ---- Images ----

struct Picture {
  std::string bytes;
  std::string ext;
  int width;
  int height;
};

void start_vips() {
  static std::once_flag once;
  // Both palette and cache_emoji call this, and the second call does nothing. If the start throws,
  // call_once does not count it as done and a later call tries again.
  std::call_once(once, [] {
    if (VIPS_INIT("velmora-make-archive") != 0) throw std::runtime_error("libvips did not start");
  });
}

Picture picture(int width, int height, std::array<double, 3> colour, const char* ext) {
  // The black image only supplies size and band count; new_from_image then fills those dimensions
  // with the constant colour. libvips has to be started before.
  vips::VImage image = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3))
                           .new_from_image(std::vector<double>(colour.begin(), colour.end()));
  // A band of another colour, so that the picture is not one flat field. Drawing works in place
  // on pixels in memory.
  image = image.copy_memory();
  // The band covers the middle third and uses the same colour with its channels rotated. In a
  // picture 18 pixels high it fills rows 6 to 11.
  image.draw_rect({colour[2], colour[0], colour[1]}, 0, height / 3, width, height / 3,
                  vips::VImage::option()->set("fill", true));
  void* buffer = nullptr;
  std::size_t size = 0;
  image.write_to_buffer((std::string(".") + ext).c_str(), &buffer, &size);
  std::string bytes(static_cast<const char*>(buffer), size);
  // The buffer comes from GLib's allocator, so it is copied into the string and released with
  // g_free, not delete or free.
  g_free(buffer);
  return {std::move(bytes), ext, width, height};
}

// A few small pictures in the four accepted formats; saved slots take one each.
std::vector<Picture> palette() {
  start_vips();
  std::vector<Picture> out;
  static constexpr const char* kFormats[] = {"jpg", "jpg", "png", "jpg", "gif", "webp"};
  int n = 0;
  for (const char* ext : kFormats) {
    for (int variant = 0; variant < 2; ++variant, ++n) {
      // n runs on across the formats from 0 to 11, so widths go from 24 to 112 and no two pictures
      // have the same size. Variant 0 is landscape, variant 1 portrait.
      const int width = 24 + 8 * n;
      const int height = variant == 0 ? width * 3 / 4 : width * 4 / 3;
      out.push_back(picture(width, height,
                            {static_cast<double>(60 + 15 * n % 190),
                             static_cast<double>(200 - 11 * n % 150), 140.0 + 7 * variant},
                            ext));
    }
  }
  return out;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing first brings out errors that appear only when buffered data is written; testing before
  // it would miss them.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

struct SlotCounts {
  std::int64_t saved = 0, failed = 0, pending = 0;
};

// Marks slots as the photo pipeline would leave them: most saved with a file, some failed with the
// kinds of their failed attempts, the rest still pending. Slots with no photo URL fail with
// "no_candidates" or stay pending.
SlotCounts settle_slots(archive::Archive& archive, const ArchiveSpec& spec) {
  // Made even when no files are to be written, because the rows still record digest, dimensions
  // and byte size.
  const std::vector<Picture> pictures = palette();
  const fs::path folder = archive.root / "media";
  if (spec.images == Images::kWrite) fs::create_directories(folder);
  static const std::vector<std::string> kErrors = {"ValueError,OSError", "OSError", "ValueError",
                                                   "ValueError,ValueError,OSError,OSError",
                                                   "ImageDecodeError,ValueError"};
  std::vector<std::string> digests;
  for (const Picture& p : pictures) digests.push_back(core::sha256_hex(p.bytes));

  SlotCounts counts;
  // One transaction covers the whole run over the slots, so the state changes are committed
  // together.
  archive::Transaction tx(archive.db);
  auto saved = archive.db.prepare(
      "UPDATE media SET state = 'saved', local_path = ?, sha256 = ?, error = NULL, width = ?, "
      "height = ?, byte_size = ?, quality_checked = ? WHERE id = ?");
  auto failed = archive.db.prepare(
      "UPDATE media SET state = 'failed', local_path = NULL, sha256 = NULL, error = ?, "
      "quality_checked = ? WHERE id = ?");
  // The updates in the loop leave rowid alone, so they cannot disturb this scan.
  auto slots = archive.db.prepare("SELECT rowid, id, candidates FROM media ORDER BY rowid");
  while (slots.step()) {
    // Each slot has a stream of its own, keyed by rowid, so its outcome does not depend on how
    // many draws other slots used.
    Rng rng = stream(spec.seed, kSlots, static_cast<std::uint64_t>(slots.integer(0)));
    const std::string id = slots.text(1);
    const Json candidates = core::parse_json(slots.text(2));
    // One roll serves both cases. With photo candidates, 0 to 75 means saved, 76 to 87 failed and
    // the last 12 values pending; without any, failed and pending share the range evenly.
    const std::int64_t roll = rng.below(100);
    if (!media::photo_candidates(candidates)) {
      if (roll < 50) {
        failed.reset();
        failed.bind_all("no_candidates", media::fingerprint(candidates), id).run();
        ++counts.failed;
      } else {
        ++counts.pending;
      }
    } else if (roll < 76) {
      const auto at =
          static_cast<std::size_t>(rng.below(static_cast<std::int64_t>(pictures.size())));
      const Picture& p = pictures[at];
      // Many slots share one picture, so the slot id is what makes the path unique; the digest
      // prefix only ties the name to the content.
      const std::string path = "media/" + id + "-" + digests[at].substr(0, 12) + "." + p.ext;
      // With Images::kSkip the row still gets this path although no file exists there.
      if (spec.images == Images::kWrite) write_file(archive.root / path, p.bytes);
      saved.reset();
      saved
          .bind_all(path, digests[at], p.width, p.height, static_cast<std::int64_t>(p.bytes.size()),
                    media::fingerprint(candidates), id)
          .run();
      ++counts.saved;
    } else if (roll < 88) {
      failed.reset();
      failed.bind_all(rng.pick(kErrors), media::fingerprint(candidates), id).run();
      ++counts.failed;
    } else {
      ++counts.pending;
    }
  }
  tx.commit();
  return counts;
}

// Emoji images in the data root's cache: about two thirds of the codes the texts use.
std::int64_t cache_emoji(const fs::path& data_root, archive::Connection& db) {
  // A set, so a code used in many texts is handled once and in a fixed order.
  std::set<std::string> codes;
  auto rows = db.prepare("SELECT payload FROM evidence");
  while (rows.step()) {
    const std::string payload = rows.text(0);
    for (std::size_t at = payload.find("[em]"); at != std::string::npos;
         at = payload.find("[em]", at + 4)) {
      const std::size_t end = payload.find("[/em]", at);
      // For "[em]e100[/em]" found at 0, end is 8 and 8 - 0 - 4 = 4 characters are taken, "e100".
      // The limit of 9 passes the longest generated code and ignores stretches between unrelated
      // markers.
      if (end != std::string::npos && end - at - 4 <= 9)
        codes.insert(payload.substr(at + 4, end - at - 4));
    }
  }
  start_vips();
  // All codes share this one image; their files differ in name only.
  const std::string gif = picture(20, 20, {250.0, 200.0, 40.0}, "gif").bytes;
  const fs::path folder = data_root / "emojis";
  fs::create_directories(folder);
  std::int64_t written = 0;
  for (const std::string& code : codes) {
    // The size test keeps stoll from throwing on an empty string. Codes divisible by three are
    // left out, so "e102" has no file while "e100" gets one.
    if (code.size() < 2 || std::stoll(code.substr(1)) % 3 == 0) continue;
    write_file(folder / (code + ".gif"), gif);
    ++written;
  }
  return written;
}

}  // namespace

Summary make_archive(const fs::path& account_dir, const ArchiveSpec& spec) {
  // Tested before anything is created, so an existing archive is left untouched.
  if (fs::exists(account_dir / std::string(archive::kArchiveFile))) {
    throw std::invalid_argument("an archive exists already in " + account_dir.string());
  }
  std::vector<Plan> plans;
  // A negative count cast to size_t would ask for an enormous reserve; clamped, it just yields an
  // archive without posts.
  plans.reserve(static_cast<std::size_t>(std::max(spec.posts, 0)));
  // All plans stay in memory, since each of the three phases below goes through the whole list.
  for (std::int64_t i = 0; i < spec.posts; ++i) plans.push_back(make_plan(spec, i));

  archive::Archive archive(account_dir);
  // A generated archive can be made again: no commit of it needs to wait for the disk.
  archive.db.exec("PRAGMA synchronous = OFF");
  archive::write_profile(archive.root, spec.nickname, spec.uin);
  const std::string job = archive.create_job("online-trial");
  archive.transition(job, "running");
  Summary summary;
  {
    Batches batches(archive, job);
    // The phases in the order of a collection run: the mood list, the mobile feed, the history
    // feeds.
    for (const Plan& plan : plans) {
      if (plan.published == 0) continue;
      // Items that the mood and mobile parsers do not accept are passed over quietly, unlike
      // cards, whose rejection ends the run.
      if (std::optional<Json> record = records::mood_record(mood_item(plan))) {
        batches.add(std::move(*record), "visible");
      }
    }
    for (const Plan& plan : plans) {
      for (std::size_t item = 0; item < plan.mobile.size(); ++item) {
        if (std::optional<Json> record =
                records::mobile_record(mobile_item(plan, item), spec.uin)) {
          batches.add(std::move(*record), "mobile");
        }
      }
    }
    for (std::size_t i = 0; i < plans.size(); ++i) {
      // The added 100 keeps this stream apart from the plan's and from the other purposes. A
      // post's cards share it in order, so a change to one card's markup or padding shifts the
      // draws of the next.
      Rng rng = stream(spec.seed, kPlan + 100, i);
      for (const Card& card : plans[i].cards) {
        CardMarkup markup = card_markup(plans[i], card, spec, rng);
        Json item{{"html", std::move(markup.html)}, {"key", hex_id(rng, 16)}};
        if (!markup.abstime.is_null()) item["abstime"] = markup.abstime;
        records::Classification classified = records::record(item, spec.uin);
        // The markup is written for this parser, so a rejection shows that the two no longer
        // agree. Stopping here keeps such a mismatch from ending as an archive that merely lacks
        // records.
        if (!classified.record) {
          throw std::logic_error("a generated card was rejected: " + classified.reason);
        }
        Json& record = *classified.record;
        if (card.legacy) {
          record.erase("social_version");
          record["likes"] = Json::array();
          record["comments"] = Json::array();
        }
        batches.add(std::move(record), "history");
        // Counts cards handed to the batches, not posts; several cards can belong to one post.
        ++summary.cards;
      }
    }
    // The last batch is rarely full, and this call is what stores it.
    batches.flush();
  }
  // Has to come before settle_identities, which gives the job another id and leaves the one in job
  // pointing at nothing.
  archive.transition(job, "completed");
  settle_identities(archive.db, spec.seed, job);
  // Needs the final media ids, because they go into file names and local_path.
  const SlotCounts slots = settle_slots(archive, spec);
  // The cache lies in the data root, one level above the account folder.
  if (spec.emoji_cache) summary.emojis = cache_emoji(archive.root.parent_path(), archive.db);

  const auto count = [&](const char* sql) {
    // A count query returns a row even for an empty table, so the result can be dereferenced
    // directly.
    return archive.db.row(sql)->at("n").get<std::int64_t>();
  };
  // Read back from the database, where several records can belong to one post, instead of being
  // worked out from the plans.
  summary.posts = count("SELECT count(*) AS n FROM posts");
  summary.evidence = count("SELECT count(*) AS n FROM evidence");
  summary.media = count("SELECT count(*) AS n FROM media");
  summary.saved = slots.saved;
  summary.failed = slots.failed;
  summary.pending = slots.pending;
  return summary;
}

Json to_json(const Summary& summary) {
  return Json{{"posts", summary.posts},     {"evidence", summary.evidence},
              {"cards", summary.cards},     {"media", summary.media},
              {"saved", summary.saved},     {"failed", summary.failed},
              {"pending", summary.pending}, {"emojis", summary.emojis}};
}

}  // namespace velmora::make_archive
