/*
 * Checks how search text is folded and split into words, and what the social index knows about one
 * post. The index test writes two records of the same post through an Archive, closes it, and
 * builds the index over a read-only connection, so the checks run on what was merged and stored.
 */
#include "read/post_search.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/storage.h"
#include "core/json.h"
#include "support/temp_dir.h"

namespace velmora::read {
namespace {

using core::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(FoldForSearch, ReadsCaseAndFullWidthFormsAlike) {
  struct Case {
    const char* text;
    const char* folded;
  } cases[] = {
      {"Good", "good"},
      {"Ｇｏｏｄ", "good"},              // full-width letters
      {"ＧＯＯＤ！１２３", "good!123"},  // full-width capitals, digits and marks
      {"a\u3000b", "a b"},               // the ideographic space
      {"a\tb\nc\u00a0d", "a b c d"},     // every other white space
      {"ÀÉÎÕÜ Ÿ Ł Ő", "àéîõü ÿ ł ő"},    // Latin capitals beyond ASCII
      {"ß × Ω", "ß × Ω"},                // no Latin capital: as it is
      {"今天 Ｈｅｌｌｏ 世界", "今天 hello 世界"},
      {"\xff", "\xef\xbf\xbd"},  // invalid UTF-8 reads as U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fold_for_search(c.text), c.folded);
  }
}

TEST(SearchWords, SplitsAtAnySpaceAndDropsRepeats) {
  // Words are split after folding: the full-width word comes out in plain letters, and the second
  // "good" equals the first "Good" and is dropped. First appearance sets the order.
  EXPECT_THAT(search_words("  Good\u3000ｍｏｒｎｉｎｇ good  旅行 "),
              ElementsAre("good", "morning", "旅行"));
  EXPECT_THAT(search_words(" \u3000\t"), IsEmpty());
}

// Gives the post a fixed author, uin 10001, and uses tid as both record key and source id, so two
// calls with one tid describe the same post.
Json visible(const std::string& tid, const std::string& content, Json likes, Json comments) {
  return Json{{"source", "visible"},
              {"record_key", tid},
              {"source_id", tid},
              {"content", content},
              {"published_at", nullptr},
              {"photos", Json::array()},
              {"likes", likes},
              {"comments", comments},
              {"author", {{"uin", "10001"}, {"nickname", "我"}}}};
}

TEST(SocialIndex, GathersCommentsRepliesNamesAndEachPersonsPart) {
  testing::TempDir dir;
  archive::Archive writer(dir.path());
  const Json comment = {{"uin", "20002"},
                        {"nickname", "Xiao Ming"},
                        {"content", "去 Hangzhou 玩"},
                        {"time", 1},
                        {"replies",
                         {{{"uin", "30003"}, {"nickname", "阿花"}, {"content", "带我"}},
                          {{"uin", "20002"}, {"nickname", "小明"}, {"content", "好"}}}}};
  // The same comment from a second source is merged, not counted twice.
  writer.ingest(
      Json::array({visible("1", "出发", {{{"uin", "30003"}, {"nickname", "阿花"}}}, {comment})}));
  // This copy carries no likes, yet the like by 30003 from the first record must survive the
  // merge.
  Json again = visible("1", "出发", Json::array(), {comment});
  again["source"] = "mobile";
  writer.ingest(Json::array({again}));
  writer.close();

  archive::Connection db(dir.path() / archive::kArchiveFile, archive::Access::ReadOnly,
                         std::chrono::milliseconds(2000));
  const SocialIndex index = *build_social_index(db);
  ASSERT_EQ(index.posts.size(), 1u);
  const PostSocial& post = index.posts.begin()->second;
  // The needle is already in folded form; the stored text has a capital H.
  EXPECT_EQ(post.find("hangzhou"), kInComment);
  EXPECT_EQ(post.find("带我"), kInReply);
  EXPECT_EQ(post.find("阿花"), kInName);
  // The older nickname stays searchable, although the person's entry below shows the later one.
  EXPECT_EQ(post.find("xiao ming"), kInName);
  EXPECT_EQ(post.find("30003"), kInName);
  EXPECT_EQ(post.find("出发"), 0u);  // the post's own text is not part of it
  const Touch* ming = index.touch(post, "20002");
  ASSERT_NE(ming, nullptr);
  EXPECT_EQ(ming->comments, 2u);  // one comment and one reply
  EXPECT_FALSE(ming->liked);
  EXPECT_EQ(index.persons[ming->person].nickname, "小明");  // the last one read
  EXPECT_TRUE(index.touch(post, "30003")->liked);
  EXPECT_EQ(index.touch(post, "30003")->comments, 1u);
  EXPECT_TRUE(index.touch(post, "10001")->wrote);
  // Someone with no part in the post gives a null pointer, not an empty Touch.
  EXPECT_EQ(index.touch(post, "99999"), nullptr);
  // The kinds are bits of one mask; kInComment is not set here, so no name appears for it.
  EXPECT_THAT(match_kind_names(kInText | kInReply | kInName), ElementsAre("text", "reply", "name"));
}

}  // namespace
}  // namespace velmora::read
