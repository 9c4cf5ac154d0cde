// The command line seen from outside: JSON on standard output, the error object and status 1 on
// failure.
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "archive/storage.h"
#include "core/json.h"
#include "export/export_folders.h"
#include "read/pages.h"
#include "read/stored_listings.h"
#include "support/exports.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace velmora::app {
namespace {

using testing::velmora;

// Each row feeds `input` to one inspect command and fixes its exit status and the start of its
// output. Failures are expected on standard output too, as an error object with status 1: a reply
// with code 0 is printed as plain JSON, with `undefined` turned into null, while code -3000
// becomes a ProtocolError that carries the code and the service's own message.
TEST(Cli, InspectCommandsPrintOneJsonDocument) {
  struct Case {
    std::string args, input, out;
    int status;
  } cases[] = {
      {"inspect decode", "_preloadCallback({'code': 0, total: undefined, \"s\": \"说\"});",
       "{\"code\": 0, \"total\": null, \"s\": \"说\"}\n", 0},
      {"inspect decode", "{\"code\": -3000, \"message\": \"请先登录\"}",
       "{\"error\": \"ProtocolError\", \"message\": \"QQ "
       "接口拒绝请求（code=-3000），已保存内容仍会导出\", "
       "\"code\": -3000, \"remote_message\": \"请先登录\"}\n",
       1},
      {"inspect decode", "<html></html>",
       "{\"error\": \"ProtocolError\", \"message\": "
       "\"接口返回了非数据页面，可能需要重新登录或遇到访问限制\"}\n",
       1},
      {"inspect json5", "// c\n[0x10, .5, +1, 'a\\\n b', {k: Infinity,},]",
       "[16, 0.5, 1, \"a b\", {\"k\": Infinity}]\n", 0},
      {"inspect dump --ascii --sort-keys", "{\"b\": \"é\", \"a\": [1.0, 1e16]}",
       "{\"a\": [1.0, 1e+16], \"b\": \"\\u00e9\"}", 0},
      {"inspect dump --indent 2", "{\"a\": [], \"b\": [1]}",
       "{\n  \"a\": [],\n  \"b\": [\n    1\n  ]\n}", 0},
      {"inspect photo-url", "[\" //a1.qpic.cn/psc?/V5/b \", \"https://x.com/ac/y\"]",
       "{\"http_url\": [\"https://a1.qpic.cn/psc?/V5/b\", null], \"photo_candidates\": true, "
       "\"candidates\": [\"https://a1.qpic.cn/psc?/V5/q\", \"https://a1.qpic.cn/psc?/V5/b\"], "
       "\"attempts\": [\"https://a1.qpic.cn/psc?/V5/q\", \"https://a1.qpic.cn/psc?/V5/b\"], "
       "\"fingerprint\": \"",
       0},
      {"inspect images-from-html", "<IMG trueSrc=\"https://a1.qpic.cn/1\" src='//b.qpic.cn/2'>",
       "[[\"https://a1.qpic.cn/1\", \"https://b.qpic.cn/2\"]]\n", 0},
      {"inspect json5", "{a: 1", "{\"error\": \"ValueError\", \"message\": \"JSON5: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " <<< " + c.input);
    const auto outcome = velmora(c.args, c.input);
    EXPECT_EQ(outcome.status, c.status);
    // Only the length of the expected text is compared, so the photo-url row can stop at the
    // opening quote of the fingerprint and the last json5 row just before the parser's detail.
    EXPECT_EQ(outcome.out.substr(0, c.out.size()), c.out);
  }
}

TEST(Cli, IngestAndAccounts) {
  testing::TempDir root;
  const std::string record =
      R"({"source": "visible", "record_key": "t1", "source_id": "t1", "content": "x", )"
      R"("published_at": "2020-01-01T00:00:00+08:00", "photos": []})";
  // The same record arrives in two arrays parted by a blank line. The accounts listing below still
  // counts one post, so a repeated record_key adds no second one.
  auto outcome = velmora("inspect ingest --account-dir '" + (root / "123").string() + "'",
                         "[" + record + "]\n\n[" + record + "]\n");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "1\n");

  outcome = velmora("accounts --data-dir '" + root.path().string() + "'");
  EXPECT_EQ(outcome.status, 0);
  // The expected text is exactly 60 characters long and ends after the photo count; the rest of
  // the listing is left open. No record names the account, so its uin and nickname are both the
  // directory name, 123.
  EXPECT_EQ(outcome.out.substr(0, 60),
            R"([{"uin": "123", "nickname": "123", "posts": 1, "photos": 0, )");

  // A bare date has no UTC offset, so the record is refused with a ValueError and status 1.
  outcome = velmora("inspect ingest --account-dir '" + (root / "123").string() + "'",
                    R"([{"source": "visible", "record_key": "t2", "published_at": "2020-01-01"}])");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(
      outcome.out,
      "{\"error\": \"ValueError\", \"message\": \"Publication time must include timezone\"}\n");
}

TEST(Cli, ExportsListsOpensAndRemovesOnlyTheAccountsOwn) {
  testing::TempDir root;
  const std::string data = "--data-dir '" + root.path().string() + "'";
  const std::string record =
      R"([{"source": "visible", "record_key": "t1", "source_id": "t1", "content": "x", )"
      R"("published_at": "2020-01-01T00:00:00+08:00", "photos": []}])";
  ASSERT_EQ(
      velmora("inspect ingest --account-dir '" + (root / "10001").string() + "'", record).status,
      0);
  ASSERT_EQ(velmora("export " + data).status, 0);  // a desktop export, marked as the account's
  testing::plant_export(root.path(), "10001-20260101-080000-aaaaaa");
  // Lies in the same exports folder but carries another account's number. The listing must leave
  // it out, which is why two entries are expected below and not three.
  testing::plant_export(root.path(), "10002-20260101-080000-bbbbbb");

  auto outcome = velmora("exports " + data);
  ASSERT_EQ(outcome.status, 0) << outcome.out;
  const core::Json listed = core::parse_json(outcome.out);
  EXPECT_EQ(listed["account"], "10001");
  ASSERT_EQ(listed["exports"].size(), 2u) << outcome.out;
  EXPECT_EQ(listed["exports"][0]["kind"], "desktop");
  EXPECT_EQ(listed["exports"][1]["name"], "10001-20260101-080000-aaaaaa");

  // Removing by name must not get round the account check: the command fails with the
  // other-account message and the folder is still there afterwards.
  outcome = velmora("exports " + data + " --remove 10002-20260101-080000-bbbbbb");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, core::dump_line(core::Json{{"error", "ValueError"},
                                                    {"message", exporting::kOtherAccount}}) +
                             "\n");
  EXPECT_TRUE(std::filesystem::exists(root / "exports" / "10002-20260101-080000-bbbbbb"));

  outcome = velmora("exports " + data + " --remove 10001-20260101-080000-aaaaaa");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "{\"removed\": \"10001-20260101-080000-aaaaaa\"}\n");
  EXPECT_FALSE(std::filesystem::exists(root / "exports" / "10001-20260101-080000-aaaaaa"));

  // Without a display nothing opens: the path to open by hand is printed.
  const std::string desktop = listed["exports"][0]["name"];
  // The env command drops both display variables for this one child, so the result does not depend
  // on the desktop the tests run on and the test process keeps its own environment.
  outcome = testing::run_command(std::string("env -u DISPLAY -u WAYLAND_DISPLAY '") +
                                 VELMORA_BINARY + "' exports " + data + " --open " + desktop);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(core::parse_json(outcome.out),
            (core::Json{{"opened", false},
                        {"path", (root / "exports" / desktop / "浏览.html").string()}}));
}

TEST(Cli, HelpAndUsage) {
  EXPECT_EQ(velmora("--help").status, 0);
  EXPECT_NE(velmora("inspect --help").out.find("decode"), std::string::npos);
  EXPECT_NE(velmora("--version").out.find("velmora"), std::string::npos);
  // An unknown inspect subcommand must fail; the exact status is left open.
  EXPECT_NE(velmora("inspect no-such-thing").status, 0);
}

// `inspect timeline` cuts its page from the stored listings without decoding every entry: it must
// print what the timeline gives, for every filter, before the listings are stored, once they are,
// and with posts changed since.
TEST(Cli, InspectTimelinePrintsTheTimelinePage) {
  testing::TempDir root;
  const auto account = root / "10001";
  // Stays open through the whole test, because the state changes below write through it while the
  // velmora processes read the same account directory.
  archive::Archive archive(account);
  core::Json records = core::Json::array();
  // The different divisors make the filters overlap. Post 6, for example, has a photo, contains 狗,
  // falls in 2017 (2015 + 6 % 4) and is a gift, while posts 0, 7, 14, 21, 28 and 35 have no
  // publication time.
  for (int n = 0; n < 40; ++n) {
    const std::string tid = std::to_string(n);
    core::Json photos = core::Json::array();
    if (n % 3 == 0) photos.push_back({"https://a1.photo.store.qq.com/p" + tid + ".jpg"});
    records.push_back(
        {{"source", n % 5 == 0 ? "history" : "visible"},
         {"record_key", tid},
         {"source_id", tid},
         {"content", (n % 2 ? "猫" : "狗") + std::string(" 第") + tid + "条"},
         {"published_at", n % 7 == 0 ? core::Json()
                                     : core::Json(std::to_string(2015 + n % 4) + "-03-0" +
                                                  std::to_string(1 + n % 9) + "T08:00:00+08:00")},
         {"category", n % 6 == 0 ? "gifts" : "posts"},
         {"interaction_time", 1500000000 + n},
         {"likes", core::Json::array({{{"uin", tid}, {"nickname", "友"}}})},
         {"photos", photos}});
  }
  archive.ingest(records);
  // Covers the default page, an offset past the 40 posts, a limit above their number, and filters
  // alone and combined. The query for 狗, 2017 and photos matches posts 6, 18 and 30 as first
  // ingested.
  const std::vector<std::string> queries = {"--limit 1",
                                            "",
                                            "--limit 5 --offset 3",
                                            "--search 猫",
                                            "--year 2016",
                                            "--year 未知",
                                            "--category gifts",
                                            "--photos --limit 4",
                                            "--search 狗 --year 2017 --photos",
                                            "--offset 100",
                                            "--limit 2000"};
  // The order matters, since each state builds on the one before: the last one changes posts after
  // the listings were stored, so a page cut from them unchecked would show old data.
  const std::vector<std::pair<std::string, std::function<void()>>> states = {
      {"nothing stored", [] {}},
      {"listings stored", [&] { read::store_listings(archive.db); }},
      {"posts changed since",
       [&] {
         // Uses the source and record_key of an existing post, so it rewrites post 3, moving it
         // from 2018 to 2019, and adds no 41st post.
         archive.ingest(core::Json::array({{{"source", "visible"},
                                            {"record_key", "3"},
                                            {"source_id", "3"},
                                            {"content", "猫 改过的第3条"},
                                            {"published_at", "2019-01-01T00:00:00+08:00"},
                                            {"photos", core::Json::array()}}}));
         // Deletes the photo row directly in the database, not through ingest. Post 6 is one that
         // the combined 狗, 2017 and photos query looks for, so the change touches a tested page.
         archive.db.run(
             "DELETE FROM media WHERE post_id = (SELECT id FROM posts WHERE "
             "source_id = '6')");
       }},
  };
  for (const auto& [state, change] : states) {
    // Runs once per state, before its queries, so all of them see the same data.
    change();
    for (const std::string& query : queries) {
      SCOPED_TRACE(state + ": " + query);
      const auto outcome =
          velmora("inspect timeline --account-dir '" + account.string() + "' " + query);
      ASSERT_EQ(outcome.status, 0) << outcome.out;
      // The same page read the long way, by the library's own flags.
      read::TimelineQuery flags;
      // Splitting at blanks gives the same words as the shell does, as long as no query value
      // contains a blank or a quote.
      std::istringstream words(query);
      for (std::string word; words >> word;) {
        // Takes the option's value off the stream, so the loop only ever sees option names in
        // `word`.
        auto next = [&] {
          std::string value;
          words >> value;
          return value;
        };
        // An option without a branch here would be ignored and the expected page read with the
        // wrong flags, so a new option in `queries` needs its own line.
        if (word == "--limit") flags.limit = std::stoll(next());
        if (word == "--offset") flags.offset = std::stoll(next());
        if (word == "--search") flags.search = next();
        if (word == "--year") flags.year = next();
        if (word == "--category") flags.category = next();
        if (word == "--photos") flags.photos_only = true;
      }
      // Compares the whole text, so key order, number format and the final newline must match as
      // well as the posts.
      EXPECT_EQ(outcome.out, core::dump_line(read::read_timeline(account, flags)) + "\n");
    }
  }
}

}  // namespace
}  // namespace velmora::app
