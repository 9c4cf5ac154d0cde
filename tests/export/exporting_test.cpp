/*
 * Runs whole exports against small account folders on disk and checks what comes out: the page,
 * the JSON files, the copied photos and emoji, the progress messages, and what stays behind after
 * a failure. Most tests ingest JSON records built by the helpers below, mark photo slots as saved
 * directly in the database, export, and parse the written files again. That order matters, because
 * a slot has an id to look up only once its post is ingested. Other tests take generated archives
 * and compare two exports, or an export with values worked out here from the database. The write
 * hook is set through a free function, not per export, so a test that sets it clears it again.
 */
#include "export/exporting.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/sqlite.h"
#include "archive/storage.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/html.h"
#include "core/json.h"
#include "read/pages.h"
#include "read/stored_listings.h"
#include "read/timeline.h"
#include "support/pictures.h"
#include "support/python.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "tools/make_archive/make_archive.h"

namespace velmora::exporting {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Parent folders are made first because an ofstream does not create them. An existing file is
// replaced, which tests use to change a photo after its digest was recorded.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Entries of `folder` (names only), for checking that nothing was left behind.
std::set<std::string> listing(const fs::path& folder) {
  // A set makes comparisons independent of the order in which the file system returns entries. The
  // iterator does not descend, so a whole subfolder counts as one name.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// The key tells photos apart and the size changes just the last letter of the path: key "ok" with
// size 'm' ends in "V5ok/m&ek=1". Two sizes of one key can thus stand as two candidates for the
// same slot.
std::string photo(const std::string& key, char size = 'b') {
  return "https://a1.qpic.cn/psc?/V5" + key + "/" + size + "&ek=1";
}

Json person(const std::string& uin, const std::string& nickname) {
  return Json{{"uin", uin}, {"nickname", nickname}};
}

// The tid serves as both record_key and source_id, so Account::slot can find the post by it.
// `photos` is a list of lists: each inner array holds the candidate addresses of one slot. The
// author's number equals the account folder's name, so these posts count as the owner's own.
Json visible(const std::string& tid, const std::string& content, const std::string& published,
             Json photos = Json::array(), Json comments = Json::array(),
             Json likes = Json::array()) {
  return Json{{"source", "visible"},
              {"record_key", tid},
              {"source_id", tid},
              {"content", content},
              {"published_at", published},
              {"photos", std::move(photos)},
              {"author", person("10001", "我")},
              {"likes", std::move(likes)},
              {"comments", std::move(comments)},
              {"like_count", 0},
              {"comment_count", 0}};
}

// published_at is null here, so a card's time can come only from interaction_time. `time` is Json
// and not a number so that a test can pass null and get a post with no time at all.
Json mobile(const std::string& key, const std::string& content, Json time, Json author) {
  return Json{{"source", "mobile"},
              {"record_key", key},
              {"source_id", key},
              {"published_at", nullptr},
              {"interaction_time", std::move(time)},
              {"content", content},
              {"photos", Json::array()},
              {"author", std::move(author)},
              {"comments", Json::array()}};
}

// An account folder named like a QQ number in a private data root.
struct Account {
  // Has to stay the first member: root and archive are initialised from it in declaration order,
  // and destruction runs in reverse, so the archive is closed before its folder is removed.
  testing::TempDir dir;
  // The folder name is also data: a post whose author has no number is shown with 10001, taken
  // from here.
  fs::path root = dir / "10001";
  archive::Archive archive{root};
  std::vector<std::string> messages;
  // Captures `this`, so the callback is valid only while the Account stays where it was built.
  // Messages pile up over several exports, and a test that looks at one of them clears the list
  // first.
  StatusCallback progress = [this](const std::string& message) { messages.push_back(message); };

  // The destination is a sibling of the account folder, since one inside it is refused.
  fs::path export_to(const std::string& name) {
    return export_archive(archive, dir / name, progress);
  }
  // Finds the id that the archive gave to a photo, by post and by position counted from 0 within
  // that post. The post must already be ingested, because the row is used as if present.
  std::string slot(const std::string& tid, int position) {
    return archive.db
        .row(
            "SELECT m.id FROM media m JOIN posts p ON p.id = m.post_id "
            "WHERE p.source_id = ? AND m.position = ?",
            tid, position)
        ->at("id")
        .get<std::string>();
  }
  // Records slot `id` as saved with `bytes` at `local_path` (written when `write_file`).
  void save(const std::string& id, const std::string& local_path, const std::string& bytes,
            bool write_file = true) {
    // With write_file false the disk is left as it is, so a row can name an absent file, a link
    // made by the test, or a file already written for another row.
    if (write_file) write(root / local_path, bytes);
    // Digest and size come from `bytes`, not from the file on disk. Writing other content to the
    // path afterwards therefore gives a row whose digest no longer matches. Width and height are
    // fixed numbers that have nothing to do with the bytes.
    archive.db.run(
        "UPDATE media SET state = 'saved', local_path = ?, sha256 = ?, width = 4, height = 3, "
        "byte_size = ? WHERE id = ?",
        local_path, core::sha256_hex(bytes), static_cast<std::int64_t>(bytes.size()), id);
  }
};

TEST(ExportArchive, EmptyArchiveGivesTheBarePageAndEmptyFiles) {
  Account account;
  const fs::path out = account.export_to("out");
  EXPECT_EQ(out, account.dir.path() / "out");
  // Just the account folder and the result: the staging folder used while exporting has become the
  // destination or is gone.
  EXPECT_EQ(listing(account.dir.path()), (std::set<std::string>{"10001", "out"}));
  // No media or assets folder appears when there is nothing to put in it.
  EXPECT_EQ(listing(out), (std::set<std::string>{"index.html", "data.json", "report.json",
                                                 "manifest.json", "浏览.html", "viewer"}));
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  // The mask drops the file type bits that stat reports along with the permissions. What is left
  // must give access to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Compared as raw bytes, because the layout counts too: an empty list stays on its line as [],
  // and no line break follows the last bracket.
  EXPECT_EQ(core::read_file(out / "data.json"), "{\n  \"posts\": [],\n  \"media\": []\n}");
  EXPECT_EQ(core::read_file(out / "report.json"), "[]");
  EXPECT_EQ(core::read_file(out / "manifest.json"),
            "{\n  \"version\": 1,\n  \"posts\": 0,\n  \"media\": 0,\n  \"missing_media\": 0\n}");
  EXPECT_EQ(account.messages,
            (std::vector<std::string>{"正在读取导出快照…", "正在生成 HTML：0 条说说、0 张照片…",
                                      "导出完成：0 条说说、0 张照片，0 张未保存"}));

  const std::string html = core::read_file(out / "index.html");
  // The style sheet is compared byte for byte, so a change to the page's CSS has to be made here
  // as well.
  const std::string rules =
      "body{max-width:820px;margin:40px auto;padding:24px;font-family:system-ui;"
      "background:#f7f5fa;color:#44364f}"
      "article{padding:28px;margin:22px 0;background:white;border-radius:18px;"
      "border:1px solid #eee7f3}"
      ".card-head{display:flex;align-items:center;gap:12px;font-size:13px}"
      ".avatar{display:grid;place-items:center;width:40px;height:40px;background:#e9dff3;"
      "border-radius:50%;color:#9875b4}"
      "time{display:block;color:#ac9cbb;font-size:11px;margin-top:6px}"
      ".likes,.comment{background:#faf8fc;font-size:12px;padding:10px;margin-top:8px;"
      "color:#9881b0}"
      "p{white-space:pre-wrap;overflow-wrap:anywhere}"
      ".photos{display:grid;grid-template-columns:repeat(3,1fr);gap:8px}"
      "img{width:100%;height:100%;object-fit:cover}"
      ".photos>a,.photos>span{aspect-ratio:1;display:block;overflow:hidden;border-radius:10px;"
      "background:#f3eff8}"
      ".photos>span{display:grid;place-items:center;font-size:12px;color:#ad9dbf}"
      ".qq-emoji{width:1.45em;height:1.45em;vertical-align:-.28em;object-fit:contain;"
      "display:inline-block}"
      ".emoji-missing{color:#a897b9}"
      "input{padding:12px;width:80%}";
  const std::string head =
      "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "img-src 'self' data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n"
      "<title>Velmora · 离线档案</title><style>" +
      rules + "</style>\n";
  // An assertion, not an expectation: the head is cut off by its length just below, and the checks
  // on the rest mean something only if it matched. It holds four line breaks, so the rest begins
  // on the fifth line.
  ASSERT_EQ(html.substr(0, head.size()), head);
  const std::string rest = html.substr(head.size());
  EXPECT_EQ(rest.find('\n'), std::string::npos) << "the fifth line has no line break";
  EXPECT_TRUE(rest.ends_with("</script></html>"));

  const auto tree = core::parse_html(html);
  EXPECT_EQ(tree->select_one("h1")->text(), "Velmora · 离线年鉴");
  std::vector<std::string> options;
  ASSERT_NE(tree->select_one("select[id=category]"), nullptr);
  for (const core::HtmlNode* option : tree->select("select option")) {
    // Value and label are joined so that one comparison covers both. The entry for everything has
    // an empty value and reads "=全部回忆"; an option without the attribute would start with "?".
    options.push_back(option->attribute("value").value_or("?") + "=" + option->text());
  }
  EXPECT_EQ(options,
            (std::vector<std::string>{"=全部回忆", "posts=我的说说", "interactions=与他人互动",
                                      "gifts=礼物与游戏", "blogs=我的日志"}));
  ASSERT_NE(tree->select_one("input[id=search]"), nullptr);
  EXPECT_EQ(tree->select_one("input[id=search]")->attribute("placeholder"), "搜索正文与评论");
  EXPECT_TRUE(tree->select("article").empty());
  // The page is written without head and body tags, and parse_html adds none, so neither may turn
  // up in the tree.
  EXPECT_TRUE(tree->select("head").empty());
  EXPECT_TRUE(tree->select("body").empty());
}

TEST(ExportArchive, RefusesBadDestinationsBeforeWritingAnything) {
  Account account;
  fs::create_directories(account.dir / "taken");
  // Dangling: resolved all the same, into the account folder.
  fs::create_symlink(account.root / "media", account.dir / "into-archive");
  // Taken after the folder and the link were made, so every refused export is compared with the
  // same starting state.
  const std::set<std::string> before = listing(account.dir.path());
  // The first four destinations end up inside the account folder by different ways: the folder
  // itself, a path below it, a path that leaves and comes back (10001/../10001/x is 10001/x), and
  // a link whose target does not exist yet. The last two lie outside but are already there, which
  // is a different error.
  struct Case {
    fs::path destination;
    bool exists;  // FileExistsError rather than ValueError
  } cases[] = {
      {account.root, false},
      {account.root / "exports" / "new", false},
      {account.root / ".." / "10001" / "x", false},
      {account.dir / "into-archive" / "x", false},
      {account.dir / "taken", true},
      {account.dir.path(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    // Each case has to see its own messages alone, as the check below expects exactly one.
    account.messages.clear();
    if (c.exists) {
      try {
        export_archive(account.archive, c.destination, account.progress);
        ADD_FAILURE() << "no error";
      } catch (const core::FileExistsError& error) {
        EXPECT_NE(std::string(error.what()).find(fs::path(c.destination).filename().string()),
                  std::string::npos)
            << error.what();
      }
    } else {
      try {
        export_archive(account.archive, c.destination, account.progress);
        ADD_FAILURE() << "no error";
      } catch (const core::ValueError& error) {
        EXPECT_STREQ(error.what(), "Export destination must be outside the live archive");
      }
    }
    // The refusal comes after the first message but before any message about photos or the page.
    EXPECT_EQ(account.messages, std::vector<std::string>{"正在读取导出快照…"});
    EXPECT_EQ(listing(account.dir.path()), before);
    // Only the database and SQLite's two side files are there: neither "exports" nor the link's
    // target "media" was created on the way to the refusal.
    EXPECT_EQ(
        listing(account.root),
        (std::set<std::string>{"archive.sqlite3", "archive.sqlite3-shm", "archive.sqlite3-wal"}));
  }
}

TEST(ExportArchive, ExpandsTildeAndCreatesMissingParents) {
  Account account;
  const char* old_home = std::getenv("HOME");
  // The value is copied before HOME is changed, since setenv may invalidate the text getenv
  // pointed to. Later on old_home is used just to tell whether the variable was set at all.
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", (account.dir / "home").c_str(), 1);
  // The new home folder does not exist either, so the export has to create home, exports and a. No
  // callback is passed, which shows that progress is optional.
  const fs::path out = export_archive(account.archive, "~/exports/a/b");
  // Put back before the checks, because the environment belongs to the whole process and later
  // tests run in it. A variable that was unset becomes unset again, not empty.
  old_home != nullptr ? ::setenv("HOME", saved.c_str(), 1) : ::unsetenv("HOME");
  EXPECT_EQ(out, account.dir / "home" / "exports" / "a" / "b");
  EXPECT_TRUE(fs::is_regular_file(out / "index.html"));
}

TEST(ExportArchive, CopiesOnlyVerifiedPhotosAndReportsTheRest) {
  Account account;
  // Each key names the state its slot is put in below, and its place in the list is the slot's
  // position: 0 is intact, 1 altered, 2 failed, 3 untouched since ingest, 4 to 7 have a path or
  // file that must not be copied.
  Json photos = Json::array();
  for (const char* key :
       {"ok", "altered", "failed", "pending", "absolute", "climbs", "gone", "outside"}) {
    photos.push_back(Json::array({photo(key), photo(key, 'm')}));
  }
  // A ninth slot, position 8, whose address is on another host. It gets a row in the database, but
  // the export must not count it among the photos.
  photos.push_back(Json::array({"https://img.example.com/offsite.jpg"}));
  account.archive.ingest(
      Json::array({visible("t1", "有照片", "2021-05-06T07:08:09+08:00", photos)}));
  const auto id = [&](int position) { return account.slot("t1", position); };

  account.save(id(0), "media/" + id(0) + "-aaaaaaaaaaaa.jpg", "photo zero");
  account.save(id(1), "media/" + id(1) + "-bbbbbbbbbbbb.jpg", "as downloaded");
  // Overwrites the file after its digest was stored, so the row says saved while the content no
  // longer matches.
  write(account.root / "media" / (id(1) + "-bbbbbbbbbbbb.jpg"), "changed later");
  account.archive.db.run(
      "UPDATE media SET state = 'failed', error = 'ValueError,OSError' WHERE id = ?", id(2));
  // Joining a folder with an absolute path gives the absolute path, so the file is written inside
  // the account and its digest is right. The form of the stored path is the one reason to refuse
  // it.
  account.save(id(4), (account.root / "media" / "abs.jpg").string(), "absolute");
  // Lexically outside the account folder although it resolves back into it.
  account.save(id(5), "media/../../10001/media/" + id(5) + ".jpg", "climbs");
  // The row claims a saved photo, with a digest, but no such file was ever written.
  account.save(id(6), "media/gone.jpg", "never written", false);
  write(account.dir / "outside.jpg", "outside");
  // The link lies in the media folder and the digest recorded next matches its target, so only the
  // target's place outside the account folder keeps it from being copied.
  fs::create_symlink(account.dir / "outside.jpg", account.root / "media" / "link.jpg");
  account.save(id(7), "media/link.jpg", "outside", false);
  // Even a row marked as saved stays out of the export when its address is not one that shows as a
  // photo.
  account.archive.db.run(
      "UPDATE media SET state = 'saved', local_path = 'media/x.jpg' WHERE position = 8");

  const fs::path out = account.export_to("out");

  EXPECT_EQ(core::read_file(out / "media" / (id(0) + "-aaaaaaaaaaaa.jpg")), "photo zero");
  std::set<std::string> copied;
  for (const auto& entry : fs::recursive_directory_iterator(out / "media")) {
    // Paths are taken relative to the export, so they have the same form as local_path in
    // data.json.
    copied.insert(fs::relative(entry.path(), out).string());
  }
  EXPECT_EQ(copied, (std::set<std::string>{"media/" + id(0) + "-aaaaaaaaaaaa.jpg"}));

  const Json data = core::parse_json(core::read_file(out / "data.json"));
  ASSERT_EQ(data.at("media").size(), 8u) << "the off-site slot is not kept";
  std::vector<std::string> columns;
  // The columns are compared in order, not as a set: items() gives the keys in the order they
  // stand in the file. The candidate addresses are not among them.
  for (const auto& [key, value] : data.at("media")[0].items()) columns.push_back(key);
  EXPECT_EQ(columns,
            (std::vector<std::string>{"id", "post_id", "position", "state", "local_path", "sha256",
                                      "error", "width", "height", "byte_size", "quality_checked"}));
  for (const Json& row : data.at("media")) {
    SCOPED_TRACE(core::dump_line(row));
    if (row.at("position") == 0) {
      EXPECT_EQ(row.at("local_path"), "media/" + id(0) + "-aaaaaaaaaaaa.jpg");
      EXPECT_EQ(row.at("sha256"), core::sha256_hex("photo zero"));
    } else {
      // A photo that was not copied keeps its row but loses its path, even where the database
      // still holds one, so data.json names no file that is absent from the export.
      EXPECT_EQ(row.at("local_path"), nullptr);
    }
  }
  const Json report = core::parse_json(core::read_file(out / "report.json"));
  // Positions 1 to 7 are reported, in row order. Only position 2 has a stored error, which is
  // passed on as its reason; the others get the general one.
  Json want = Json::array();
  for (int position = 1; position < 8; ++position) {
    want.push_back(Json{{"media_id", id(position)},
                        {"reason", position == 2 ? "ValueError,OSError" : "not_saved_or_invalid"}});
  }
  EXPECT_EQ(report, want);
  EXPECT_EQ(core::parse_json(core::read_file(out / "manifest.json")),
            (Json{{"version", 1}, {"posts", 1}, {"media", 8}, {"missing_media", 7}}));

  // Message 0 is the start, 1 to 8 belong to the photos, 9 announces the page and 10 the end, so
  // the range from 1 up to but not including 9 holds the eight photo messages.
  const std::vector<std::string> photo_messages(account.messages.begin() + 1,
                                                account.messages.begin() + 9);
  // The first row is the intact one, so the count is already 1 at 1/8 and is still 1 at 8/8.
  EXPECT_EQ(photo_messages.front(), "正在导出照片 1/8；已写入 1 张");
  EXPECT_EQ(photo_messages.back(), "正在导出照片 8/8；已写入 1 张");
  EXPECT_EQ(account.messages.at(9), "正在生成 HTML：1 条说说、1 张照片…");
  EXPECT_EQ(account.messages.back(), "导出完成：1 条说说、1 张照片，7 张未保存");

  const auto tree = core::parse_html(core::read_file(out / "index.html"));
  const core::HtmlNode* photos_div = tree->select_one("article div.photos");
  ASSERT_NE(photos_div, nullptr);
  ASSERT_EQ(photos_div->children().size(), 8u);
  const core::HtmlNode& first = *photos_div->children()[0];
  EXPECT_EQ(first.name(), "a");
  EXPECT_EQ(first.attribute("href"), "media/" + id(0) + "-aaaaaaaaaaaa.jpg");
  const core::HtmlNode* image = first.select_one("img");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->attribute("src"), first.attribute("href"));
  EXPECT_EQ(image->attribute("loading"), "lazy");
  // The placeholders stand in the slots' own places, so the copied photo stays first and the gaps
  // remain visible.
  for (std::size_t i = 1; i < 8; ++i) {
    EXPECT_EQ(photos_div->children()[i]->html(), "<span>图片尚未保存</span>");
  }
}

// Photos are copied beside the page: whatever the order of the work, the photo messages count the
// rows in order, and each card shows exactly the rows data.json names as copied.
TEST(ExportArchive, ManyPhotosAreToldInRowOrderAndEachCardShowsWhatWasCopied) {
  // With 0 nothing is altered; with 7 every seventh saved photo is changed after its digest was
  // stored, which spreads rejected rows among the good ones.
  for (const int altered_every : {0, 7}) {
    SCOPED_TRACE(altered_every);
    Account account;
    Json records = Json::array();
    for (int post = 0; post < 40; ++post) {
      Json photos = Json::array();
      for (int n = 0; n < 3; ++n) {
        photos.push_back(Json::array({photo(std::to_string(post) + "x" + std::to_string(n))}));
      }
      // The seconds run from 10 to 49, so they have two digits without padding, stay below 60, and
      // give each post its own time and with it a definite place in the order.
      records.push_back(visible("t" + std::to_string(post), "帖子" + std::to_string(post),
                                "2021-05-06T07:08:" + std::to_string(10 + post) + "+08:00",
                                std::move(photos)));
    }
    account.archive.ingest(records);
    int saved = 0;
    for (int post = 0; post < 40; ++post) {
      for (int n = 0; n < 3; ++n) {
        const std::string id = account.slot("t" + std::to_string(post), n);
        const std::string path = "media/" + id + ".jpg";
        account.save(id, path, "bytes of " + id);
        // `saved` is incremented only when altering is on, because && skips the second half
        // otherwise.
        if (altered_every > 0 && ++saved % altered_every == 0) write(account.root / path, "later");
      }
    }

    const fs::path out = account.export_to("out");
    const Json data = core::parse_json(core::read_file(out / "data.json"));
    const Json& media = data.at("media");
    ASSERT_EQ(media.size(), 120u);
    std::vector<std::string> want_messages = {"正在读取导出快照…"};
    int copied = 0;
    // Holds pointers into `data`, which stays unchanged and alive until the end of the loop body.
    std::map<std::string, std::vector<const Json*>> by_post;
    for (std::size_t i = 0; i < media.size(); ++i) {
      // The expected messages are rebuilt from data.json: a row with a path raises the count, a
      // row with null does not. A photo whose copy finishes early must still be told at its own
      // place.
      if (!media[i].at("local_path").is_null()) ++copied;
      want_messages.push_back("正在导出照片 " + std::to_string(i + 1) + "/120；已写入 " +
                              std::to_string(copied) + " 张");
      by_post[media[i].at("post_id").get<std::string>()].push_back(&media[i]);
    }
    // For 7 the division rounds down: 120 / 7 is 17 altered photos, which leaves 103 copied.
    EXPECT_EQ(copied, altered_every > 0 ? 120 - 120 / altered_every : 120);
    want_messages.push_back("正在生成 HTML：40 条说说、" + std::to_string(copied) + " 张照片…");
    want_messages.push_back("导出完成：40 条说说、" + std::to_string(copied) + " 张照片，" +
                            std::to_string(120 - copied) + " 张未保存");
    EXPECT_EQ(account.messages, want_messages);

    const auto tree = core::parse_html(core::read_file(out / "index.html"));
    const std::vector<core::HtmlNode*> cards = tree->select("article");
    ASSERT_EQ(cards.size(), 40u);
    for (std::size_t card = 0; card < cards.size(); ++card) {
      // Card number n is matched with post number n of data.json, so this also checks that the
      // page and the file list the posts in the same order.
      std::vector<const Json*> rows =
          by_post.at(data.at("posts")[card].at("id").get<std::string>());
      // The media list is not grouped by post. Sorting each post's rows by position gives the
      // order the card must show without relying on the list's order.
      std::sort(rows.begin(), rows.end(),
                [](const Json* a, const Json* b) { return a->at("position") < b->at("position"); });
      std::string want;
      for (const Json* row : rows) {
        const Json& path = row->at("local_path");
        want += path.is_null()
                    ? "<span>图片尚未保存</span>"
                    : "<a href=\"" + path.get<std::string>() + "\"><img loading=\"lazy\" src=\"" +
                          path.get<std::string>() + "\"></a>";
      }
      EXPECT_EQ(cards[card]->select_one("div.photos")->inner_html(), want) << card;
    }
  }
}

// Every card waits for its photos: the first photo's copy is held until the page's thread has
// copied the emoji of the last card. The page is the one an export without the hold writes.
TEST(ExportArchive, CardsWaitingForTheirPhotosAreWrittenInOrder) {
  Account account;
  // The emoji cache lies beside the account folder, not in it.
  write(account.dir / "emojis" / "e100.gif", testing::flat_picture("gif", 4, 4));
  Json records = Json::array();
  for (int post = 0; post < 12; ++post) {
    Json photos = Json::array();
    // One to three photos per post: post 0 has one, post 1 two, post 2 three, and post 3 starts
    // again with one.
    for (int n = 0; n <= post % 3; ++n) {
      photos.push_back(Json::array({photo(std::to_string(post) + "y" + std::to_string(n))}));
    }
    // Only post 0 has an emoji. It has the earliest time and the page lists the newest first, so
    // its card is the last one written and its emoji marks that the page's thread has passed all
    // the others.
    records.push_back(visible("t" + std::to_string(post),
                              post == 0 ? "最早的一条[em]e100[/em]" : "第" + std::to_string(post),
                              "2021-05-06T07:08:" + std::to_string(10 + post) + "+08:00",
                              std::move(photos)));
  }
  account.archive.ingest(records);
  for (int post = 0; post < 12; ++post) {
    for (int n = 0; n <= post % 3; ++n) {
      const std::string id = account.slot("t" + std::to_string(post), n);
      account.save(id, "media/" + id + ".jpg", "bytes of " + id);
    }
  }
  // The same archive exported without the hook, as the reference for files and messages.
  const fs::path plain = account.export_to("plain");
  const std::vector<std::string> plain_messages = account.messages;
  account.messages.clear();

  // The mutex guards both flags, since the hook can be called from the thread that writes the page
  // and from one that copies photos.
  std::mutex mutex;
  std::condition_variable changed;
  bool emoji_written = false;
  bool first_photo = true;
  set_write_hook_for_testing([&](const fs::path& file) {
    // A unique_lock, because wait_for has to release the mutex while it waits; otherwise the
    // emoji's call could not get in to set the flag. std::exchange lets just the first photo reach
    // the wait, and later ones pass straight through.
    std::unique_lock lock(mutex);
    if (file.filename() == "e100.gif") {
      emoji_written = true;
      changed.notify_all();
    } else if (file.parent_path().filename() == "media" && std::exchange(first_photo, false)) {
      // Bounded, so that a change that makes the page wait for this photo fails instead of hanging.
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return emoji_written; }));
    }
  });
  const fs::path held = account.export_to("held");
  // Cleared at once, as the hook refers to local variables of this test.
  set_write_hook_for_testing({});

  // Shows that the hold really took place. Had the hook met no photo, the comparisons below would
  // pass without testing anything.
  EXPECT_FALSE(first_photo);
  EXPECT_TRUE(emoji_written);
  for (const char* name : {"index.html", "data.json", "report.json", "manifest.json"}) {
    EXPECT_EQ(core::read_file(held / name), core::read_file(plain / name)) << name;
  }
  EXPECT_EQ(account.messages, plain_messages);
}

// A row whose copy would land on the page or data.json (not what photo rows hold) is copied before
// those are written, as one copy after the other would: the export keeps its own files whole. The
// hook holds that copy until data.json is opened (or a second has passed, which it then must).
TEST(ExportArchive, APhotoNamedLikeThePageLeavesThePageWhole) {
  // With true the row's digest matches and its file is copied. With false the file is altered and
  // rejected, which must not harm the page either.
  for (const bool matches : {true, false}) {
    SCOPED_TRACE(matches);
    Account account;
    account.archive.ingest(Json::array(
        {visible("t1", "正文", "2021-05-06T07:08:09+08:00",
                 Json::array({Json::array({photo("a")}), Json::array({photo("b")})}))}));
    account.save(account.slot("t1", 0), "media/a.jpg", "photo a");
    account.save(account.slot("t1", 1), "index.html", "not a page");
    if (!matches) write(account.root / "index.html", "changed later");

    std::mutex mutex;
    std::condition_variable changed;
    bool data_opened = false;
    // The hook sees index.html twice over, as a photo and as the page. A write on the calling
    // thread passes at once, so only a copy made by another thread is held back.
    const std::thread::id caller = std::this_thread::get_id();
    set_write_hook_for_testing([&](const fs::path& file) {
      std::unique_lock lock(mutex);
      if (file.filename() == "data.json") {
        data_opened = true;
        changed.notify_all();
      } else if (file.filename() == "index.html" && std::this_thread::get_id() != caller) {
        changed.wait_for(lock, std::chrono::seconds(1), [&] { return data_opened; });
      }
    });
    const fs::path out = account.export_to("out");
    set_write_hook_for_testing({});

    // Start and end are both checked, since a late photo copy could replace the page's beginning
    // or cut it short.
    const std::string page = core::read_file(out / "index.html");
    EXPECT_TRUE(page.starts_with("<!doctype html>")) << page.substr(0, 40);
    EXPECT_TRUE(page.ends_with("</html>"));
    // When the digest matched, the row still names index.html although the page has since been
    // written over the copy; when it did not, the path is null as for any rejected photo.
    EXPECT_EQ(core::parse_json(core::read_file(out / "data.json")).at("media")[1].at("local_path"),
              matches ? Json("index.html") : Json());
  }
}

// Photo rows named like the viewer's files are copied first; the viewer written after them stays
// whole.
TEST(ExportArchive, APhotoNamedLikeTheViewerLeavesTheViewerWhole) {
  Account account;
  account.archive.ingest(
      Json::array({visible("t1", "正文", "2021-05-06T07:08:09+08:00",
                           Json::array({Json::array({photo("a")}), Json::array({photo("b")})}))}));
  // Both files are written with matching digests, so the rows are fit to be copied and really do
  // compete with the viewer for these two names.
  account.save(account.slot("t1", 0), "浏览.html", "not a page");
  account.save(account.slot("t1", 1), "viewer/viewer.js", "not a script");
  const fs::path out = account.export_to("out");
  EXPECT_TRUE(core::read_file(out / "浏览.html").starts_with("<!doctype html>"));
  EXPECT_TRUE(core::read_file(out / "viewer" / "viewer.js").starts_with("// The offline viewer"));
}

TEST(ExportArchive, CardsShowTheTimelinePosts) {
  Account account;
  const std::string e100 = testing::flat_picture("gif", 4, 4);
  write(account.dir / "emojis" / "e100.gif", e100);
  // PNG bytes under a .gif name: the emoji is still expected on the card and in the assets, so the
  // content has to be a picture but need not fit the extension.
  write(account.dir / "emojis" / "e7.gif", testing::flat_picture("png", 3, 3));
  fs::create_directories(account.dir / "emojis" / "e8.gif");  // not a regular file
  // Covers an emoji tag in lower and in upper case, a mention and an emoji inside a reply, a
  // nickname that looks like a tag, and a comment whose content is null.
  const Json comments = Json::array(
      {Json{{"uin", "30003"},
            {"nickname", "小红"},
            {"content", "好看[em]e100[/em][EM]E100[/em]"},
            {"time", 1},
            {"replies",
             Json::array({Json{{"uin", "10001"},
                               {"nickname", "我"},
                               {"content", "谢谢 @{uin:30003,nick:小红,who:1}[em]e8[/em]"},
                               {"time", 2}}})}},
       Json{{"uin", "40004"},
            {"nickname", "<阿杰>"},
            {"content", nullptr},
            {"time", 3},
            {"replies", Json::array()}}});
  // The text starts with a colon and blank lines, which the card drops but data.json must keep.
  // The other records cover a post with only an interaction time, one with no time, and one by
  // another person.
  account.archive.ingest(
      Json::array({visible("t1", "：\n\n  第一行 & <b>\n\n第二行[em]e7[/em]",
                           "2020-01-02T03:04:05+08:00", Json::array(), comments,
                           Json::array({person("20002", "小明"), person("", "匿名'好友")})),
                   mobile("m1", "只有互动时间", 1600000000, person("", "")),
                   mobile("m2", "没有时间", nullptr, Json::object()),
                   Json{{"source", "related-history"},
                        {"record_key", "r1"},
                        {"source_id", "r1"},
                        {"content", "别人的说说"},
                        {"published_at", nullptr},
                        {"interaction_time", "1500000000"},
                        {"photos", Json::array()},
                        {"author", person("20002", "小明")},
                        {"category", "interactions"},
                        {"relation", "mentioned"},
                        {"likes", Json::array()},
                        {"comments", Json::array()},
                        {"social_version", 2}}}));

  const fs::path out = account.export_to("out");
  const auto tree = core::parse_html(core::read_file(out / "index.html"));
  const std::vector<const core::HtmlNode*> cards = std::as_const(*tree).select("article");
  ASSERT_EQ(cards.size(), 4u);

  // One entry per card, in page order. Times are shown at +08:00: 1600000000 is 12:26 UTC on 13
  // September 2020 and appears as 20:26. That is later than t1's January date, so m1 comes first,
  // and the post without a time comes last.
  struct Want {
    const char* category;
    const char* author;  // the person span's title and text
    const char* time;
    const char* text;
  } wants[] = {
      // An author with empty fields is still the author: number from the folder, default name.
      {"posts", "QQ：10001|我的空间", "我的说说 · 2020年09月13日 20:26 · ≈ 最早互动",
       "只有互动时间"},
      {"posts", "QQ：10001|我", "我的说说 · 2020年01月02日 03:04", "第一行 & <b>\n\n第二行"},
      {"interactions", "QQ：20002|小明", "与他人互动 · 2017年07月14日 10:40 · ≈ 最早互动",
       "别人的说说"},
      {"posts", "QQ：10001|我的空间", "我的说说 · 时间待确认", "没有时间"},
  };
  for (std::size_t i = 0; i < cards.size(); ++i) {
    SCOPED_TRACE(i);
    const core::HtmlNode& card = *cards[i];
    EXPECT_EQ(card.attribute("data-category"), wants[i].category);
    const core::HtmlNode* author = card.select_one(".card-head b span.person");
    ASSERT_NE(author, nullptr);
    EXPECT_EQ(author->attribute("title").value_or("") + "|" + author->text(), wants[i].author);
    EXPECT_EQ(card.select_one(".card-head time")->text(), wants[i].time);
    EXPECT_EQ(card.select_one("p")->text(), wants[i].text);
    // The photo container is present even though none of these posts has a photo.
    EXPECT_NE(card.select_one("div.photos"), nullptr);
  }
  const core::HtmlNode& rich = *cards[1];
  const std::vector<const core::HtmlNode*> emoji = rich.select("img.qq-emoji");
  std::vector<std::string> sources;
  for (const core::HtmlNode* node : emoji) sources.push_back(node->attribute("src").value_or(""));
  // The order is that of the page: e7 from the post's text, then the two tags of the first
  // comment, both of which lead to the same e100 file.
  EXPECT_EQ(sources, (std::vector<std::string>{"assets/emoji/e7.gif", "assets/emoji/e100.gif",
                                               "assets/emoji/e100.gif"}));
  EXPECT_EQ(rich.select(".emoji-missing").size(), 1u) << "e8 is not a cached file";
  EXPECT_EQ(listing(out / "assets" / "emoji"), (std::set<std::string>{"e7.gif", "e100.gif"}));
  EXPECT_EQ(core::read_file(out / "assets" / "emoji" / "e100.gif"), e100);

  EXPECT_EQ(rich.select_one("div.likes")->text(), "♥ 小明、匿名'好友 觉得很赞");
  std::vector<std::string> lines;
  for (const core::HtmlNode* comment : rich.select("div.comment")) lines.push_back(comment->text());
  // An emoji image adds nothing to the text, a missing emoji leaves its label, a mention becomes @
  // and the nickname, and null content leaves the line empty after the colon. The reply counts as
  // a comment element too, so two comments and one reply give three lines.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"小红：好看", "我 回复：谢谢 @小红〔表情〕", "<阿杰>："}));
  // A post without likes or comments gets no empty boxes for them.
  EXPECT_TRUE(cards[0]->select("div.likes").empty());
  EXPECT_TRUE(cards[0]->select("div.comment").empty());

  const Json data = core::parse_json(core::read_file(out / "data.json"));
  ASSERT_EQ(data.at("posts").size(), 4u);
  const Json& post = data.at("posts")[1];
  std::vector<std::string> fields;
  for (const auto& [key, value] : post.items()) fields.push_back(key);
  EXPECT_EQ(fields,
            (std::vector<std::string>{"id", "source_id", "content", "published_at", "created_at",
                                      "category", "author", "comments", "likes"}));
  EXPECT_EQ(post.at("content"), "：\n\n  第一行 & <b>\n\n第二行[em]e7[/em]");
  // Token 0 is the text before the tag and token 1 the emoji, so the comment's content is stored
  // already split.
  EXPECT_EQ(post.at("comments")[0].at("content_tokens")[1],
            (Json{{"type", "emoji"}, {"code", "e100"}}));
  EXPECT_EQ(post.at("comments")[0].at("replies")[0].at("content_tokens")[1].at("type"), "mention");
  // This is the post without author or time. The file keeps the empty object, while its card shows
  // the default name and the folder's number.
  EXPECT_EQ(data.at("posts")[3].at("author"), Json::object());
}

// A stored candidate list that cannot be read is no photo, as the timeline sees it: the rest of
// the archive is exported.
// The emoji cache is read as it is, but only for images that lie in it: a cached file that is no
// image, or a link out of the cache (to a picture or to any other file), shows the emoji as
// missing and copies nothing. A link that stays inside the cache is followed.
TEST(ExportArchive, CopiesOnlyCachedEmojiImagesThatLieInTheCache) {
  Account account;
  const fs::path cache = account.dir / "emojis";
  const std::string picture = testing::flat_picture("gif", 4, 4);
  write(cache / "e1.gif", picture);
  // Begins with a GIF signature but holds no picture, so looking at the first bytes is not enough
  // to accept it.
  write(cache / "e2.gif", "GIF89a but no picture");
  // A valid picture, so that only its place outside the cache can rule out the link to it.
  write(account.dir / "outside.gif", picture);
  fs::create_symlink(account.dir / "outside.gif", cache / "e3.gif");
  write(account.dir / "secret.txt", "not for the export");
  // A relative target is resolved from the link's own folder, so this one leads to secret.txt
  // beside the cache.
  fs::create_symlink("../secret.txt", cache / "e4.gif");
  fs::create_symlink("e1.gif", cache / "e5.gif");
  fs::create_symlink(account.root / "archive.sqlite3", cache / "e6.gif");
  // The table drives both the input and the expectations: the codes go into one text in this
  // order, and the copied ones must appear as images in the same order.
  const struct Case {
    const char* code;
    bool copied;
  } cases[] = {{"e1", true},  {"e2", false}, {"e3", false},
               {"e4", false}, {"e5", true},  {"e6", false}};
  std::string text;
  for (const Case& c : cases) text += std::string("[em]") + c.code + "[/em]";
  account.archive.ingest(Json::array({visible("t1", text, "2020-01-02T03:04:05+08:00")}));

  const fs::path out = account.export_to("out");

  const auto tree = core::parse_html(core::read_file(out / "index.html"));
  const core::HtmlNode* rich = tree->select_one("article p");
  ASSERT_NE(rich, nullptr);
  std::vector<std::string> shown;
  for (const core::HtmlNode* node : rich->select("img.qq-emoji")) {
    shown.push_back(node->attribute("src").value_or(""));
  }
  std::vector<std::string> want_shown;
  std::set<std::string> want_files;
  for (const Case& c : cases) {
    if (!c.copied) continue;
    want_shown.push_back(std::string("assets/emoji/") + c.code + ".gif");
    want_files.insert(std::string(c.code) + ".gif");
  }
  EXPECT_EQ(shown, want_shown);
  // The four codes marked false: e2, e3, e4 and e6.
  EXPECT_EQ(rich->select(".emoji-missing").size(), 4u);
  EXPECT_EQ(listing(out / "assets" / "emoji"), want_files);
  for (const std::string& name : want_files) {
    // This includes e5.gif, which was a link in the cache and arrives under its own name with the
    // bytes of e1.gif.
    EXPECT_EQ(core::read_file(out / "assets" / "emoji" / name), picture) << name;
  }
}

// Rows that share one file are each judged by their own digest, whichever comes first, and the
// file is copied once; a link inside the account folder is followed to its file.
TEST(ExportArchive, RowsSharingAFileAreEachJudgedByTheirDigest) {
  // Both orders are tried because the outcome for the first row must not be carried over to the
  // second one that names the same file.
  for (const bool right_first : {true, false}) {
    SCOPED_TRACE(right_first);
    Account account;
    account.archive.ingest(
        Json::array({visible("t1", "同一张", "2021-05-06T07:08:09+08:00",
                             Json::array({Json::array({photo("a")}), Json::array({photo("b")}),
                                          Json::array({photo("c")})}))}));
    const std::string right = account.slot("t1", right_first ? 0 : 1);
    const std::string wrong = account.slot("t1", right_first ? 1 : 0);
    account.save(right, "media/same.jpg", "the bytes");
    // Changes the row alone: the file keeps "the bytes" while this row's digest is that of "other
    // bytes".
    account.save(wrong, "media/same.jpg", "other bytes", false);
    write(account.root / "media" / "real.jpg", "linked");
    fs::create_symlink("real.jpg", account.root / "media" / "alias.jpg");
    account.save(account.slot("t1", 2), "media/alias.jpg", "linked", false);

    const fs::path out = account.export_to("out");
    EXPECT_EQ(core::read_file(out / "media" / "same.jpg"), "the bytes");
    EXPECT_EQ(core::read_file(out / "media" / "alias.jpg"), "linked");
    // The copy is a file of its own; a copied link would point to real.jpg, which no row names and
    // which is therefore not exported.
    EXPECT_FALSE(fs::is_symlink(out / "media" / "alias.jpg"));
    const Json data = core::parse_json(core::read_file(out / "data.json"));
    std::map<std::string, Json> local_paths;
    for (const Json& row : data.at("media")) local_paths[row.at("id")] = row.at("local_path");
    EXPECT_EQ(local_paths.at(right), "media/same.jpg");
    EXPECT_EQ(local_paths.at(wrong), nullptr);
    EXPECT_EQ(local_paths.at(account.slot("t1", 2)), "media/alias.jpg");
  }
}

// A generated archive with its listings stored, exported once where the file system copies the
// photos and once onto another file system (a tmpfs), where their bytes pass through the export:
// both folders are the same byte for byte, photos included, and the media list is the archive's
// kept rows in the order a sort by position gives them, each copied exactly when its file holds
// its digest.
TEST(ExportArchive, EveryCopyPathGivesTheSameFilesInRowOrder) {
  testing::TempDir dir;
  const fs::path root = dir / "10001";
  make_archive::make_archive(root, {.posts = 200, .seed = 7});
  archive::Connection writer(root / "archive.sqlite3", archive::Access::ReadWrite,
                             std::chrono::milliseconds(2000));
  read::store_listings(writer);
  // A few photos altered after they were saved.
  Json altered = writer.rows(
      "SELECT local_path FROM media WHERE state = 'saved' ORDER BY id LIMIT 5 OFFSET 40");
  for (const Json& row : altered) write(root / row.at("local_path").get<std::string>(), "later");
  archive::Connection db(root / "archive.sqlite3", archive::Access::ReadOnly,
                         std::chrono::milliseconds(2000));
  const fs::path here = export_archive(root, db, dir / "exports" / "here");

  // The expected lists are worked out here from the database and the files, separately from the
  // export, so a mistake in the export cannot hide in both.
  Json want_media = Json::array();
  Json want_report = Json::array();
  archive::Statement rows = db.prepare(
      "SELECT id, post_id, position, candidates, state, local_path, sha256, error, "
      "width, height, byte_size, quality_checked FROM media ORDER BY position");
  while (rows.step()) {
    Json row = rows.row_object();
    // Rows whose candidates show no photo are left out altogether, not reported. The column is
    // needed just for this test and is dropped next, as data.json does not have it.
    if (!read::shows_photo(row.at("candidates").get<std::string>())) continue;
    row.erase("candidates");
    const Json& path = row.at("local_path");
    // The order of the conditions matters: the path is read as a string only once it is known to
    // be one, and the file is read only once it is known to exist.
    const bool intact =
        row.at("state") == "saved" && path.is_string() &&
        fs::is_regular_file(root / path.get<std::string>()) &&
        core::sha256_hex(core::read_file(root / path.get<std::string>())) == row.at("sha256");
    if (!intact) {
      row.at("local_path") = nullptr;
      const Json& error = row.at("error");
      // A stored error is passed on as the reason; a null or empty one is replaced by the general
      // reason.
      want_report.push_back(Json{{"media_id", row.at("id")},
                                 {"reason", error.is_string() && !error.get<std::string>().empty()
                                                ? error
                                                : Json("not_saved_or_invalid")}});
    }
    // Damaged rows are listed as well, so this list holds both kinds in the query's order.
    want_media.push_back(std::move(row));
  }
  // Checked before the tmpfs is needed, so this half of the test still runs where none can be
  // mounted.
  EXPECT_EQ(core::parse_json(core::read_file(here / "data.json")).at("media"), want_media);
  EXPECT_EQ(core::parse_json(core::read_file(here / "report.json")), want_report);

  testing::SmallDisk disk("256m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const fs::path there = export_archive(root, db, disk.path() / "there");
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(here)) {
    const fs::path relative = fs::relative(entry.path(), here);
    names.insert(relative.string());
    if (!entry.is_regular_file()) continue;
    // Compares inside EXPECT_TRUE, so a mismatch prints the file's name and not the whole content
    // of both files.
    EXPECT_TRUE(core::read_file(entry.path()) == core::read_file(there / relative)) << relative;
  }
  std::set<std::string> there_names;
  for (const auto& entry : fs::recursive_directory_iterator(there)) {
    there_names.insert(fs::relative(entry.path(), there).string());
  }
  // The loop above covers the names in `here`; this also catches a file that exists only in the
  // second export.
  EXPECT_EQ(names, there_names);
}

TEST(ExportArchive, UnreadableCandidateListIsNoPhoto) {
  Account account;
  const Json photos = Json::array(
      {Json::array({photo("ok")}), Json::array({photo("bad")}), Json::array({photo("worse")})});
  account.archive.ingest(
      Json::array({visible("t1", "有照片", "2021-05-06T07:08:09+08:00", photos)}));
  const std::string ok = account.slot("t1", 0);
  account.save(ok, "media/" + ok + "-aaaaaaaaaaaa.jpg", "photo zero");
  // The bracket opens an IPv6 host that is never closed, so the list is valid JSON but its address
  // cannot be parsed. The next update breaks the JSON itself.
  account.archive.db.run("UPDATE media SET candidates = ? WHERE id = ?",
                         R"(["https://[::1/psc?/V5bad/b"])", account.slot("t1", 1));
  account.archive.db.run("UPDATE media SET candidates = 'not json' WHERE id = ?",
                         account.slot("t1", 2));

  const fs::path out = account.export_to("out");
  const Json data = core::parse_json(core::read_file(out / "data.json"));
  ASSERT_EQ(data.at("posts").size(), 1u);
  // The two unreadable slots are left out entirely, not listed as missing: the report stays empty,
  // missing_media is 0, and the card has no placeholder for them.
  ASSERT_EQ(data.at("media").size(), 1u);
  EXPECT_EQ(data.at("media")[0].at("id"), ok);
  EXPECT_EQ(core::read_file(out / "report.json"), "[]");
  EXPECT_EQ(core::parse_json(core::read_file(out / "manifest.json")),
            (Json{{"version", 1}, {"posts", 1}, {"media", 1}, {"missing_media", 0}}));
  const auto tree = core::parse_html(core::read_file(out / "index.html"));
  EXPECT_EQ(tree->select("article div.photos a").size(), 1u);
  EXPECT_TRUE(tree->select("article div.photos span").empty());
}

// The export lists the posts in the timeline's order: dated posts newest first, those dated before
// 1970 among them, then the posts without any time.
TEST(ExportArchive, PostsComeInTheTimelinesOrder) {
  Account account;
  // Ingested out of order on purpose. The 1969 post has a negative Unix time and the "epoch" post
  // is one second past zero, so a sort that took zero or less for "no time" would misplace them.
  account.archive.ingest(Json::array({visible("before-1970", "登月", "1969-07-20T20:17:00+00:00"),
                                      visible("recent", "最近", "2021-05-06T07:08:09+08:00"),
                                      mobile("undated", "没有时间", nullptr, Json::object()),
                                      visible("epoch", "零点", "1970-01-01T00:00:01+00:00")}));
  const fs::path out = account.export_to("out");

  std::vector<std::string> timeline_order;
  {
    archive::ReadTransaction transaction(account.archive.db);
    read::TimelineQuery query;
    // Well above the four posts, so a single page holds them all.
    query.limit = 100;
    const Json page = read::timeline(account.archive.db, query);
    for (const Json& post : page.at("posts")) {
      timeline_order.push_back(post.at("content").get<std::string>());
    }
  }
  // The timeline is first held to a written-out order. Without this, the export and the timeline
  // could agree on the same wrong one.
  EXPECT_EQ(timeline_order, (std::vector<std::string>{"最近", "零点", "登月", "没有时间"}));
  std::vector<std::string> exported;
  const Json data = core::parse_json(core::read_file(out / "data.json"));
  for (const Json& post : data.at("posts")) {
    exported.push_back(post.at("content").get<std::string>());
  }
  EXPECT_EQ(exported, timeline_order);
  std::vector<std::string> cards;
  const auto tree = core::parse_html(core::read_file(out / "index.html"));
  for (const core::HtmlNode* text : std::as_const(*tree).select("article p")) {
    cards.push_back(text->text());
  }
  EXPECT_EQ(cards, timeline_order);
}

// Every way an export can fail once its staging folder exists leaves neither that folder nor the
// destination behind.
TEST(ExportArchive, FailuresLeaveNothingBehind) {
  Account account;
  write(account.dir / "emojis" / "e1.gif", testing::flat_picture("gif", 2, 2));
  account.archive.ingest(
      Json::array({visible("t1", "图[em]e1[/em]", "2020-01-02T03:04:05+08:00",
                           Json::array({Json::array({photo("a")}), Json::array({photo("b")})}))}));
  account.save(account.slot("t1", 0), "media/a.jpg", "a");
  account.save(account.slot("t1", 1), "media/b.jpg", "b");
  // Includes the emoji cache, so the checks also show that a failed export leaves it in place.
  const std::set<std::string> before = listing(account.dir.path());

  // Derives from nothing, not even std::exception, so the cleanup has to work for an exception of
  // any type that a callback may throw.
  struct Stop {};
  // A progress callback that fails at each of the messages in turn.
  for (int failing = 0;; ++failing) {
    SCOPED_TRACE(failing);
    int seen = 0;
    const StatusCallback progress = [&](const std::string&) {
      // Compares before counting, so 0 stops at the very first message. The archive gives five
      // messages, numbered 0 to 4; with 5 nothing is thrown, the export finishes and the loop
      // ends.
      if (seen++ == failing) throw Stop{};
    };
    bool stopped = false;
    try {
      export_archive(account.archive, account.dir / "out", progress);
    } catch (const Stop&) {
      stopped = true;
    }
    if (!stopped) {
      EXPECT_EQ(failing, 5) << "messages: start, two photos, page, done";
      break;
    }
    if (failing == 4) {
      // The last message comes after the rename: the export is whole.
      EXPECT_TRUE(fs::is_regular_file(account.dir / "out" / "manifest.json"));
      // Removed here so that the comparison with the starting state and the next round's
      // destination are both right again.
      fs::remove_all(account.dir / "out");
    }
    EXPECT_EQ(listing(account.dir.path()), before);
  }
  // The last round ran to its end and left its result, which would make the exports below fail
  // because the destination exists.
  fs::remove_all(account.dir / "out");

  // A write that fails, for each file the export writes.
  for (const std::string failing :
       {"a.jpg", "b.jpg", "e1.gif", "index.html", "data.json", "report.json", "manifest.json"}) {
    SCOPED_TRACE(failing);
    set_write_hook_for_testing([&](const fs::path& file) {
      // Also checks that each file is written below a staging folder and not straight into the
      // destination, on which the clean failure depends.
      EXPECT_TRUE(file.parent_path().string().find("/.qzone-export-") != std::string::npos) << file;
      if (file.filename() == failing) throw core::IOError("disk full");
    });
    EXPECT_THROW(export_archive(account.archive, account.dir / "out"), core::IOError);
    // The hook refers to the loop's variable, so it is taken out before that goes out of scope.
    set_write_hook_for_testing({});
    EXPECT_EQ(listing(account.dir.path()), before);
  }
}

// A destination on a full disk: the failure says so and names the file, and leaves nothing.
TEST(ExportArchive, FullDiskIsSaidWithTheFileAndLeavesNothing) {
  testing::SmallDisk disk("1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // The account lives in its own temporary folder and not on the small disk, so filling the disk
  // affects the export's destination alone.
  Account account;
  account.archive.ingest(Json::array({visible("t1", "满", "2020-01-02T03:04:05+08:00")}));
  disk.fill();
  try {
    export_archive(account.archive, disk.path() / "out");
    ADD_FAILURE() << "no error";
  } catch (const core::IOError& error) {
    // Only the start of the message is compared, since the rest of the staging folder's name is
    // not fixed. The path shows that this folder is made next to the destination, on the same full
    // disk.
    EXPECT_THAT(error.what(), ::testing::StartsWith("磁盘空间不足，无法写入 " +
                                                    (disk.path() / ".qzone-export-").string()));
  }
  EXPECT_EQ(listing(disk.path()), std::set<std::string>{"filler"});
}

// An export killed midway leaves its staging folder behind (no guard runs then): the next export
// into the same folder removes it, but never the folder of an export still running, which holds
// its lock, nor anything a link named like one points to.
TEST(ExportArchive, RemovesStagingFoldersNoExportHolds) {
  Account account;
  account.archive.ingest(Json::array({visible("t1", "文", "2020-01-02T03:04:05+08:00")}));
  const fs::path abandoned = account.dir / ".qzone-export-dead01";
  // Has a staging folder's name and some content, but nobody holds a lock on it.
  write(abandoned / "media" / "a.jpg", "partial");
  write(account.dir / "elsewhere" / "keep.txt", "keep");
  // Matches the name pattern too, but is a link. Following it while cleaning up would delete
  // keep.txt.
  fs::create_directory_symlink(account.dir / "elsewhere", account.dir / ".qzone-export-link01");
  const fs::path running = account.dir / ".qzone-export-live01";
  fs::create_directories(running);
  // flock belongs to the open file description, so an export that opens the folder anew is kept
  // out even though it runs in the same process. A read-only descriptor is enough to take the
  // lock.
  const int held = ::open(running.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  account.export_to("out");
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::is_directory(running));
  EXPECT_TRUE(fs::is_regular_file(account.dir / "elsewhere" / "keep.txt"));
  EXPECT_TRUE(fs::is_regular_file(account.dir / "out" / "manifest.json"));

  ::close(held);
  // Closing the descriptor released the lock, so the folder now counts as abandoned. A new
  // destination name is needed because "out" exists.
  account.export_to("again");
  EXPECT_FALSE(fs::exists(running));
  EXPECT_TRUE(fs::is_regular_file(account.dir / "elsewhere" / "keep.txt"));
}

// A generated archive, exported through a read-only connection: every saved photo is copied intact,
// the counts agree, and the three JSON files are exactly Python's json.dumps(indent=2,
// ensure_ascii=False) of themselves.
TEST(ExportArchive, GeneratedArchiveRoundTrip) {
  testing::TempDir dir;
  const fs::path root = dir / "10001";
  const make_archive::Summary summary =
      make_archive::make_archive(root, {.posts = 120, .seed = 11});
  archive::Connection db(root / "archive.sqlite3", archive::Access::ReadOnly,
                         std::chrono::milliseconds(2000));
  const fs::path out = export_archive(root, db, dir / "exports" / "one");

  const Json manifest = core::parse_json(core::read_file(out / "manifest.json"));
  EXPECT_EQ(manifest.at("posts"), summary.posts);
  const Json data = core::parse_json(core::read_file(out / "data.json"));
  std::int64_t copied = 0;
  for (const Json& row : data.at("media")) {
    // Rows that were not copied have no file to compare; they are counted through missing_media
    // below.
    if (row.at("local_path").is_null()) continue;
    ++copied;
    EXPECT_EQ(core::sha256_hex(core::read_file(out / row.at("local_path").get<std::string>())),
              row.at("sha256"));
  }
  EXPECT_EQ(copied, summary.saved);
  // A cross-check between files: total minus missing in the manifest must equal the rows of
  // data.json that name a file.
  EXPECT_EQ(
      manifest.at("media").get<std::int64_t>() - manifest.at("missing_media").get<std::int64_t>(),
      copied);
  EXPECT_EQ(core::parse_html(core::read_file(out / "index.html"))->select("article").size(),
            static_cast<std::size_t>(summary.posts));

  // Parsing keeps the order of keys, so writing the result again gives the same text only if
  // indentation, escapes and number forms are those of Python. ensure_ascii=False leaves Chinese
  // text unescaped.
  const std::string script =
      "import json, sys\n"
      "text = open(sys.argv[1], encoding='utf-8').read()\n"
      "sys.stdout.write(json.dumps(json.loads(text), indent=2, ensure_ascii=False))\n";
  for (const char* name : {"data.json", "report.json", "manifest.json"}) {
    SCOPED_TRACE(name);
    const std::string text = core::read_file(out / name);
    EXPECT_TRUE(text == testing::run_python(script, text));
  }
}

// The export lists posts from the stored listings when the archive keeps them: its files are
// byte for byte those of an export that reads every record, also after posts changed since.
TEST(ExportArchive, StoredListingsGiveTheSameExport) {
  testing::TempDir dir;
  const fs::path root = dir / "10001";
  make_archive::make_archive(root, {.posts = 60, .seed = 5});
  archive::Connection writer(root / "archive.sqlite3", archive::Access::ReadWrite,
                             std::chrono::milliseconds(2000));
  archive::Connection db(root / "archive.sqlite3", archive::Access::ReadOnly,
                         std::chrono::milliseconds(2000));
  // Covers the page and the three JSON files, which depend on how the posts were listed. Photos
  // and emoji are not compared here.
  const auto files = [](const fs::path& out) {
    std::vector<std::string> bytes;
    for (const char* name : {"index.html", "data.json", "report.json", "manifest.json"}) {
      bytes.push_back(core::read_file(out / name));
    }
    return bytes;
  };
  const auto same_as_reading_every_record = [&](const std::string& name) {
    // Without stored listings both exports would read every record, and comparing them would prove
    // nothing.
    ASSERT_TRUE(read::stored_timeline(db).has_value()) << name;
    const fs::path stored = export_archive(root, db, dir / "exports" / (name + "-stored"));
    const std::vector<std::string> kept = files(stored);
    // Deleting the listings makes the second export read every record. It also means that they
    // have to be stored again before the next comparison.
    writer.exec("DELETE FROM post_listings");
    const fs::path full = export_archive(root, db, dir / "exports" / (name + "-full"));
    EXPECT_TRUE(kept == files(full)) << name;
  };
  read::store_listings(writer);
  same_as_reading_every_record("stored");

  read::store_listings(writer);
  // Made after the listings were stored. The first update changes what a card says; the second
  // also changes where its post belongs in the order, so stale listings would show in either way.
  writer.exec(
      "UPDATE posts SET content = 'changed since' WHERE id IN (SELECT id FROM posts LIMIT 3)");
  writer.exec(
      "UPDATE posts SET published_at = '2001-02-03T04:05:06+08:00' "
      "WHERE id IN (SELECT id FROM posts ORDER BY id DESC LIMIT 2)");
  same_as_reading_every_record("changed");
}

}  // namespace
}  // namespace velmora::exporting
