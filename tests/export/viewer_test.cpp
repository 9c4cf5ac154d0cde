/*
 * Checks the viewer data that accompanies an export: the folded search text, the script files
 * under viewer/data and the page that loads them. The script files are read back by stripping the
 * loader call, through loaded directly for the index or through data for numbered files, and the
 * JSON inside is compared. One test feeds a Viewer with hand-built posts and reads the files only
 * after finish. The other exports a generated archive and holds the viewer's counts and reasons
 * against the manifest and report.
 */
#include "export/viewer.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/sqlite.h"
#include "core/files.h"
#include "core/json.h"
#include "export/exporting.h"
#include "support/temp_dir.h"
#include "tools/make_archive/make_archive.h"

namespace velmora::exporting {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The data a viewer script file hands its loader: VelmoraViewer.load("kind",N,DATA);
Json loaded(const fs::path& file, const std::string& kind, std::size_t number) {
  const std::string text = core::read_file(file);
  const std::string prefix = "VelmoraViewer.load(\"" + kind + "\"," + std::to_string(number) + ",";
  // These checks do not stop the function, because ASSERT macros need a void return; text shorter
  // than the prefix then makes substr throw.
  EXPECT_TRUE(text.starts_with(prefix)) << file;
  EXPECT_TRUE(text.ends_with(");\n")) << file;
  // The 3 is the length of the closing ");\n", so only the JSON argument is parsed.
  return core::parse_json(text.substr(prefix.size(), text.size() - prefix.size() - 3));
}

Json data(const fs::path& staging, const std::string& kind, std::size_t number) {
  char name[16];
  // The file name pads the number to four digits but the loader call does not: posts 1 is
  // posts-0001.js, which starts with load("posts",1,.
  std::snprintf(name, sizeof name, "-%04zu.js", number);
  return loaded(staging / "viewer" / "data" / (kind + name), kind, number);
}

// Full-width forms sit 0xFEE0 above ASCII, so Ａ (U+FF21) folds by way of A to a. The × (U+00D7)
// lies among the Latin-1 capitals, and lowering it by their offset of 0x20 would give ÷.
TEST(FoldForSearch, FoldsCaseWidthAndSpaces) {
  const struct {
    const char* text;
    const char* folded;
  } cases[] = {
      {"Happy NEW Year", "happy new year"},
      {"ＨＡＰＰＹ　ｎｅｗ！１２３", "happy new!123"},  // full-width forms, ideographic space
      {"第一行\n第二行\t完", "第一行 第二行 完"},
      {"ÀÉÎÖ × Ü", "àéîö × ü"},                  // Latin-1 capitals; the multiplication sign stays
      {"中文、标点。ｶﾀｶﾅ", "中文、标点。ｶﾀｶﾅ"},  // outside the full-width ASCII forms
      {"", ""},
  };
  for (const auto& entry : cases)
    EXPECT_EQ(fold_for_search(entry.text), entry.folded) << entry.text;
}

// The empty author makes the viewer fall back to the account, and the name in likes is looked for
// later in the search text.
Json post(const std::string& id, const std::string& category, Json comments = Json::array()) {
  return Json{{"id", id},
              {"source_id", id},
              {"content", "正文 " + id},
              {"published_at", nullptr},
              {"created_at", "2024-01-01T00:00:00Z"},
              {"category", category},
              {"author", Json::object()},
              {"comments", std::move(comments)},
              {"likes", Json::array({Json{{"uin", "20002"}, {"nickname", "小林"}}})}};
}

Json shown(const std::string& date, const std::string& basis) {
  return Json{{"date", date},
              {"time_basis", basis},
              {"title", ""},
              {"content_tokens", Json::array({Json{{"type", "text"}, {"text", "你好 "}},
                                              Json{{"type", "emoji"}, {"code", "e100"}},
                                              Json{{"type", "emoji"}, {"code", "e200"}}})}};
}

// Posts of two chunks: the index counts days, categories and chunks, each chunk holds its posts
// and the reasons of its own missing photos, and the search texts fold comments, replies and
// names with the post.
TEST(Viewer, WritesIndexChunksSearchTextsAndMissingPhotos) {
  testing::TempDir dir;
  const fs::path staging = dir / "staging";
  fs::create_directories(staging / "assets" / "emoji");
  core::write_atomically(staging / "assets" / "emoji" / "e100.gif", "GIF",
                         core::Durability::kCache);
  Viewer viewer(staging, "10001");
  const Json comment = Json{
      {"uin", "30003"},
      {"nickname", "阿Ｑ"},
      {"content", "Ｓｕｎｎｙ Day"},
      {"content_tokens", Json::array({Json{{"type", "text"}, {"text", "Ｓｕｎｎｙ Day"}}})},
      {"replies", Json::array({Json{{"uin", ""}, {"nickname", ""}, {"content", "回复\n好"}}})}};
  // Two posts spill into a second chunk. The literals 498 and m501b below hold only while
  // kChunkPosts is 500: 3 + 498 + 1 = 502 posts, the last being p501.
  const std::size_t total = Viewer::kChunkPosts + 2;
  for (std::size_t at = 0; at < total; ++at) {
    const std::string id = "p" + std::to_string(at);
    // Two days, then one post without a time; the last is a gift.
    const std::string date = at < 3           ? "2021年05月04日 10:00"
                             : at + 1 < total ? "2019年12月31日 08:00"
                                              : "时间待确认";
    // Each post gets a failed photo, yet the missing files list only the ids passed to finish: m1b
    // fails here and is absent there.
    const std::vector<ViewerPhoto> photos = {
        {"m" + std::to_string(at) + "a", Json("media/a.jpg"), "saved", Json(), Json(4), Json(3)},
        {"m" + std::to_string(at) + "b", Json(), "failed", Json("ValueError"), Json(), Json()}};
    viewer.add(post(id, at + 1 == total ? "gifts" : "posts",
                    at == 1 ? Json::array({comment}) : Json::array()),
               shown(date, at + 1 == total ? "unknown"
                           : at == 4       ? "interaction"
                                           : "published"),
               photos);
  }
  // The report names the failed photo of the first post and of the last, and a copy that failed.
  viewer.finish(Json::array({Json{{"media_id", "m0b"}, {"reason", "ValueError"}},
                             Json{{"media_id", "m1a"}, {"reason", "not_saved_or_invalid"}},
                             Json{{"media_id", "m501b"}, {"reason", "ValueError"}}}));

  const Json index = loaded(staging / "viewer" / "data" / "index.js", "index", 0);
  EXPECT_EQ(index.at("posts"), total);
  EXPECT_EQ(index.at("chunk"), Viewer::kChunkPosts);
  EXPECT_EQ(index.at("account"), "10001");
  // Each entry is year, month, day and number of posts; the post without a readable time counts
  // under 0,0,0.
  EXPECT_EQ(index.at("days"), Json::parse(R"([[2021,5,4,3],[2019,12,31,498],[0,0,0,1]])"));
  // One digit per post, matching the positions in categories checked next: 501 posts at 0, then
  // the gift at 2.
  EXPECT_EQ(index.at("order"), std::string(total - 1, '0') + "2");
  EXPECT_EQ(index.at("categories")[0].at("count"), total - 1);
  EXPECT_EQ(index.at("categories")[2].at("count"), 1);
  EXPECT_EQ(index.at("emoji"), Json::array({"e100"}));  // e200 has no image in the export

  const Json first = data(staging, "posts", 0);
  // Stops the test on a short chunk, since the rows below are taken by index.
  ASSERT_EQ(first.size(), Viewer::kChunkPosts);
  EXPECT_EQ(first[0].at("i"), "p0");
  EXPECT_EQ(first[0].at("a"), Json::array({"10001", "我的空间"}));  // no author: the account
  EXPECT_EQ(first[0].at("p"), Json::parse(R"([["m0a","media/a.jpg",4,3],["m0b",null,null,null]])"));
  EXPECT_EQ(first[4].at("b"), "i");
  // Chunks keep the text as written, full-width letters and newline included; folding touches only
  // the search texts. The reply has no content_tokens, so its plain content is used.
  EXPECT_EQ(first[1].at("m"),
            Json::parse(R"([["30003","阿Ｑ",["Ｓｕｎｎｙ Day"],[["","",["回复\n好"]]]]])"));
  EXPECT_EQ(data(staging, "posts", 1).size(), 2u);
  EXPECT_EQ(data(staging, "posts", 1)[1].at("b"), "u");

  // Reasons are split like the posts: p0 and p1 fall in chunk 0, p501 in chunk 1.
  EXPECT_EQ(data(staging, "missing", 0),
            Json::parse(R"({"m0b":"ValueError","m1a":"not_saved_or_invalid"})"));
  EXPECT_EQ(data(staging, "missing", 1), Json::parse(R"({"m501b":"ValueError"})"));

  const Json search = data(staging, "search", 0);
  // A search file spans more posts than a posts chunk: all 502 texts are in file 0.
  ASSERT_EQ(search.size(), total);
  const std::string text = search[1].get<std::string>();
  // No input contains 空间好友; the viewer supplies it, and the reply here has an empty nickname.
  for (const char* part : {"sunny day", "阿q", "回复 好", "空间好友", "小林", "你好"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }

  const std::string page = core::read_file(staging / std::string(kViewerPage));
  // Under this policy whatever has no directive of its own is blocked, while scripts may load from
  // the page's own origin.
  EXPECT_NE(page.find("default-src 'none'; script-src 'self'"), std::string::npos);
  EXPECT_NE(page.find("src=\"viewer/viewer.js\""), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(staging / "viewer" / "viewer.js"));
  EXPECT_TRUE(fs::is_regular_file(staging / "viewer" / "viewer.css"));
}

// An export holds the viewer beside its page: one post of its index for every post of the
// manifest, and a reason for every missing photo of the report.
TEST(Viewer, ComesWithEveryExport) {
  testing::TempDir dir;
  const fs::path root = dir / "10001";
  make_archive::make_archive(root, {.posts = 40, .seed = 3});
  archive::Connection db(root / "archive.sqlite3", archive::Access::ReadOnly,
                         std::chrono::milliseconds(2000));
  const fs::path out = export_archive(root, db, dir / "out");
  const Json manifest = core::parse_json(core::read_file(out / "manifest.json"));
  const Json report = core::parse_json(core::read_file(out / "report.json"));
  ASSERT_TRUE(fs::is_regular_file(out / std::string(kViewerPage)));
  const Json index = loaded(out / "viewer" / "data" / "index.js", "index", 0);
  EXPECT_EQ(index.at("posts"), manifest.at("posts"));
  const Json missing = data(out, "missing", 0);
  // The 40 posts fit in one chunk, so file 0 must hold every reason. Equal sizes rule out extra
  // entries, and the loop then finds each reported id.
  EXPECT_EQ(missing.size(), report.size());
  for (const Json& row : report) {
    // An id absent from the file yields "", which fails the comparison instead of throwing.
    EXPECT_EQ(missing.value(row.at("media_id").get<std::string>(), ""), row.at("reason"));
  }
}

}  // namespace
}  // namespace velmora::exporting
