#include "collect/repairs.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "archive/locking.h"
#include "archive/sqlite.h"
#include "archive/storage.h"
#include "core/json.h"
#include "read/pages.h"
#include "records/social.h"
#include "support/python.h"
#include "support/temp_dir.h"

namespace velmora::collect {
namespace {

using core::Json;

// ---- Cards as older versions stored them ----

// An album upload: another application (its data-appid is not the mood application's).
const std::string kAlbumCard =
    R"(<li class="f-single" data-appid="4"><div class="f-nick"><a class="f-name">小明</a>)"
    R"(<span class="state">上传了新照片到相册</span></div></li>)";
// A mood card without any identifier, as the deep scan stored it.
const std::string kMoodCard =
    R"(<li class="f-single"><div class="f-nick"><a class="f-name">小明</a>)"
    R"(<span class="state">评论了我的说说</span></div></li>)";

std::string fixture(const std::string& name) {
  return testing::read_test_file("records/fixtures/" + name);
}

std::string photo_url(int n) {
  return "https://a1.qpic.cn/psc?/V5" + std::to_string(n) + "/b";
}

// A history-derived record without the social fields, as the earliest versions wrote it.
Json card_record(const std::string& source, const std::string& key, const std::string& tid,
                 const std::string& markup, Json photos = Json::array()) {
  Json r = Json::object();
  r["source"] = source;
  r["record_key"] = key;
  r["source_id"] = tid;
  r["content"] = "内容 " + key;
  r["published_at"] = nullptr;
  r["interaction_time"] = "1698000000";
  r["photos"] = std::move(photos);
  r["evidence_html"] = markup;
  r["author"] = {{"uin", "10001"}, {"nickname", ""}};
  return r;
}

Json visible_record(const std::string& tid) {
  return {{"source", "visible"},
          {"record_key", "v-" + tid},
          {"source_id", tid},
          {"content", "看得见的说说"},
          {"published_at", "2023-10-22T10:00:00+08:00"},
          {"photos", Json::array()}};
}

class RepairsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path account = dir / "10001";
  archive::Archive archive{account};

  void ingest(const Json& records) { archive.ingest(records); }

  Json rows(const std::string& sql) { return archive.db.rows(sql); }

  std::string payload(const std::string& key) {
    return archive.db.row("SELECT payload FROM evidence WHERE record_key = ?", key)
        ->at("payload")
        .get<std::string>();
  }

  std::string post_of(const std::string& tid) {
    return archive.db.row("SELECT id FROM posts WHERE source_id = ?", tid)
        ->at("id")
        .get<std::string>();
  }

  bool has_post(const std::string& tid) {
    return archive.db.row("SELECT id FROM posts WHERE source_id = ?", tid).has_value();
  }

  bool has_quarantine_table() {
    return archive.db
        .row("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'quarantined_history'")
        .has_value();
  }

  // Every row of the tables the repairs write, for "nothing changed" checks.
  std::string contents() {
    return core::dump_line({{"posts", rows("SELECT * FROM posts ORDER BY id")},
                            {"evidence", rows("SELECT * FROM evidence ORDER BY id")},
                            {"media", rows("SELECT * FROM media ORDER BY id")}});
  }

  // Marks the post's photo slots downloaded and writes their files under media/.
  void save_photos(const std::string& tid) {
    std::filesystem::create_directories(account / "media");
    for (const Json& slot :
         archive.db.rows("SELECT id, position FROM media WHERE post_id = ?", post_of(tid))) {
      const std::string name = "media/" + slot["id"].get<std::string>() + ".jpg";
      std::ofstream(account / name, std::ios::binary) << "\xff\xd8 photo";
      archive.db.run(
          "UPDATE media SET state = 'saved', local_path = ?, sha256 = ?, width = 640, "
          "height = 480, byte_size = 8, quality_checked = 'original' WHERE id = ?",
          name, "digest-" + std::to_string(slot["position"].get<int>()), slot["id"]);
    }
  }

  // Python's own reading of one post's rows, written as the quarantine payload must be.
  std::string python_snapshot(const std::string& post_id) {
    return testing::run_python(R"(
import json, sqlite3, sys
path, post = open(sys.argv[1], encoding='utf-8').read().split('\n')
db = sqlite3.connect(path)
db.row_factory = sqlite3.Row
rows = lambda sql: [dict(r) for r in db.execute(sql, (post,))]
snapshot = {'post': rows('SELECT * FROM posts WHERE id = ?')[0],
            'evidence': rows('SELECT * FROM evidence WHERE post_id = ? ORDER BY id'),
            'media': rows('SELECT * FROM media WHERE post_id = ? ORDER BY position')}
print(json.dumps(snapshot, ensure_ascii=False), end='')
)",
                               (account / "archive.sqlite3").string() + "\n" + post_id);
  }
};

TEST_F(RepairsTest, AnArchiveWithoutEvidenceNeedsNothingButGainsTheQuarantineTable) {
  EXPECT_EQ(normalize_social(archive), 0);
  EXPECT_EQ(quarantine_non_moods(archive), 0);
  EXPECT_TRUE(has_quarantine_table());
  EXPECT_EQ(rows("SELECT * FROM quarantined_history"), Json::array());

  // From the terminal or the controller on a folder that has no archive yet.
  const auto fresh = dir / "20002";
  startup_repairs(fresh);
  archive::Archive created(fresh);
  EXPECT_EQ(created.db.row("PRAGMA user_version")->at("user_version"), 2);
  EXPECT_EQ(created.db.rows("SELECT * FROM quarantined_history"), Json::array());
}

TEST_F(RepairsTest, NormalizeSocialRereadsStaleHistoryCardsOnceKeepingMemberOrder) {
  const std::string card = fixture("own_mood_card.html");
  // A stale empty like list before the markup: it keeps its place; comments and the version
  // are new and go last.
  Json unversioned = card_record("history", "h-old", "t1", card);
  unversioned.erase("author");
  unversioned["likes"] = Json::array();
  unversioned["author"] = {{"uin", "10001"}, {"nickname", ""}};
  Json other_version = card_record("deep-history", "d-v1", "t2", card);
  other_version["likes"] = Json::array();
  other_version["comments"] = Json::array({{{"content", "旧的读法"}}});
  other_version["social_version"] = 1;
  // Already read by the current reader: left alone even though its stored lists differ.
  Json current = card_record("history", "h-current", "t3", card);
  current["likes"] = Json::array();
  current["comments"] = Json::array();
  current["social_version"] = 2;
  Json current_float = current;
  current_float["record_key"] = "h-current-float";
  current_float["social_version"] = 2.0;
  const Json untouched[] = {current, current_float, card_record("history", "h-empty", "t4", ""),
                            visible_record("t5")};
  ingest(Json::array(
      {unversioned, other_version, current, current_float, untouched[2], untouched[3]}));
  const std::string before_unversioned = payload("h-old");
  const std::string before_other = payload("d-v1");
  std::vector<std::string> before_untouched;
  for (const Json& r : untouched)
    before_untouched.push_back(payload(r["record_key"].get<std::string>()));

  EXPECT_EQ(normalize_social(archive), 2);

  const Json social = *records::history_social(card);
  const std::string oracle = R"(
import json, sys
old, social = json.load(open(sys.argv[1], encoding='utf-8'))
record = json.loads(old)
record.update(social)
print(json.dumps(record, ensure_ascii=False), end='')
)";
  EXPECT_EQ(payload("h-old"),
            testing::run_python(oracle, core::dump_line({before_unversioned, social})));
  EXPECT_EQ(payload("d-v1"), testing::run_python(oracle, core::dump_line({before_other, social})));
  // What the card shows: 小明's like of the mood and a comment with its reply.
  const Json rewritten = core::parse_json(payload("h-old"));
  EXPECT_EQ(rewritten["likes"], Json::array({{{"uin", "20002"}, {"nickname", "小明"}}}));
  EXPECT_EQ(rewritten["comments"].size(), 2u);
  for (std::size_t i = 0; i < std::size(untouched); ++i) {
    EXPECT_EQ(payload(untouched[i]["record_key"].get<std::string>()), before_untouched[i]) << i;
  }

  // The next start finds nothing to do.
  const std::string after = contents();
  EXPECT_EQ(normalize_social(archive), 0);
  EXPECT_EQ(contents(), after);
}

TEST_F(RepairsTest, QuarantineRemovesOnlyPostsThatNothingButNonMoodDeepCardsSupport) {
  const std::string blog = fixture("blog_card.html");
  ingest(Json::array({
      // One mood-like deep card is enough to keep a post.
      card_record("deep-history", "a1", "mixed", kAlbumCard),
      card_record("deep-history", "a2", "mixed", kMoodCard),
      // Seen by the visible list too.
      card_record("deep-history", "b1", "seen", blog),
      visible_record("seen"),
      // A deep record without markup is not known to be another application's.
      card_record("deep-history", "c1", "bare", kAlbumCard),
      // Non-mood markup under another history source is not the deep scan's doing.
      card_record("history", "d1", "owned", kAlbumCard),
      // Only non-mood deep cards, with two photos.
      card_record("deep-history", "e1", "album", kAlbumCard,
                  Json::array({Json::array({photo_url(1)}), Json::array({photo_url(2)})})),
      card_record("deep-history", "e2", "album", blog),
  }));
  archive.db.run("UPDATE evidence SET payload = ? WHERE record_key = 'c1'",
                 core::dump_line({{"source", "deep-history"}, {"record_key", "c1"}}));
  save_photos("album");
  const std::string album = post_of("album");
  const std::string want_snapshot = python_snapshot(album);
  ASSERT_NE(want_snapshot.find("\"media\": [{"), std::string::npos);
  ASSERT_NE(want_snapshot.find("内容 e1"), std::string::npos);  // non-ASCII as is
  const Json files = rows("SELECT local_path FROM media WHERE state = 'saved'");
  ASSERT_EQ(files.size(), 2u);

  EXPECT_EQ(quarantine_non_moods(archive), 1);

  for (const char* tid : {"mixed", "seen", "bare", "owned"}) EXPECT_TRUE(has_post(tid)) << tid;
  EXPECT_FALSE(has_post("album"));
  EXPECT_EQ(archive.db.row("SELECT count(*) AS n FROM evidence WHERE post_id = ?", album)->at("n"),
            0);
  EXPECT_EQ(archive.db.row("SELECT count(*) AS n FROM media WHERE post_id = ?", album)->at("n"), 0);
  EXPECT_EQ(
      rows("SELECT post_id, payload, reason FROM quarantined_history"),
      Json::array(
          {{{"post_id", album}, {"payload", want_snapshot}, {"reason", "non_mood_activity"}}}));
  for (const Json& file : files) {
    EXPECT_TRUE(std::filesystem::is_regular_file(account / file["local_path"].get<std::string>()));
  }

  // Every start tests the remaining posts again and finds nothing more.
  const std::string after = contents();
  EXPECT_EQ(quarantine_non_moods(archive), 0);
  EXPECT_EQ(contents(), after);
}

TEST_F(RepairsTest, AnEarlierQuarantineRowForThePostStaysAsItWas) {
  quarantine_non_moods(archive);  // creates the table
  ingest(Json::array({card_record("deep-history", "e1", "album", kAlbumCard)}));
  const std::string album = post_of("album");
  archive.db.run(
      "INSERT INTO quarantined_history (post_id, payload, reason) VALUES (?, '{}', 'by hand')",
      album);

  EXPECT_EQ(quarantine_non_moods(archive), 1);
  EXPECT_FALSE(has_post("album"));
  EXPECT_EQ(rows("SELECT * FROM quarantined_history"),
            Json::array({{{"post_id", album}, {"payload", "{}"}, {"reason", "by hand"}}}));
}

TEST_F(RepairsTest, StartupRepairsWaitWhileTheAccountIsCollectedElsewhere) {
  ingest(Json::array({card_record("history", "h1", "t1", fixture("own_mood_card.html")),
                      card_record("deep-history", "e1", "album", kAlbumCard)}));
  const std::string before = contents();
  {
    archive::CollectionLock collecting(account);
    EXPECT_NO_THROW(startup_repairs(account));
    EXPECT_EQ(contents(), before);
    EXPECT_FALSE(has_quarantine_table());
  }

  startup_repairs(account);
  EXPECT_EQ(core::parse_json(payload("h1"))["social_version"], 2);
  EXPECT_FALSE(has_post("album"));
  EXPECT_EQ(rows("SELECT reason FROM quarantined_history"),
            Json::array({{{"reason", "non_mood_activity"}}}));
}

TEST_F(RepairsTest, AFailureInsideARepairLeavesTheArchiveAsItWasAndReachesTheCaller) {
  const std::string card = fixture("own_mood_card.html");
  ingest(Json::array({card_record("history", "h1", "t1", card),
                      card_record("history", "h2", "t2", card),
                      card_record("deep-history", "e1", "album", kAlbumCard,
                                  Json::array({Json::array({photo_url(1)})}))}));
  const std::string before = contents();
  const auto second = archive.db.row("SELECT id FROM evidence WHERE record_key = 'h2'")->at("id");

  // The second rewrite fails after the first went through.
  archive.db.exec("CREATE TRIGGER refuse_rewrite BEFORE UPDATE ON evidence WHEN NEW.id = " +
                  core::text_of(second) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(normalize_social(archive), archive::DatabaseError);
  EXPECT_EQ(contents(), before);

  // The post row refuses to go after its copy, evidence and photo slots did.
  archive.db.exec(
      "CREATE TRIGGER refuse_removal BEFORE DELETE ON posts BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  EXPECT_THROW(quarantine_non_moods(archive), archive::DatabaseError);
  EXPECT_EQ(contents(), before);
  EXPECT_FALSE(has_quarantine_table());

  // The start-up passes the failure on and lets go of the lock.
  EXPECT_THROW(startup_repairs(account), archive::DatabaseError);
  EXPECT_NO_THROW(archive::CollectionLock{account});
  EXPECT_EQ(contents(), before);

  archive.db.exec("DROP TRIGGER refuse_rewrite; DROP TRIGGER refuse_removal");
  startup_repairs(account);
  EXPECT_FALSE(has_post("album"));
  EXPECT_EQ(core::parse_json(payload("h2"))["social_version"], 2);
}

// A start repairs only the posts stamped since the last one; what it leaves must be what a pass
// over every row gives. After each step the archive is copied, the copy repaired from scratch (no
// marks, no stored listings) and the original repaired as a start does; both must agree row for
// row, and so must their timelines (the original's read from its stored listings).
TEST_F(RepairsTest, StartupRepairsAfterEachBatchEqualAFullPass) {
  const std::string card = fixture("own_mood_card.html");
  Json stale_again = card_record("history", "h1", "t1", card);
  stale_again["content"] = "改过的内容";
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"a first batch, never repaired",
       [&] {
         ingest(Json::array({card_record("history", "h1", "t1", card), visible_record("t2"),
                             card_record("deep-history", "e1", "album", kAlbumCard),
                             card_record("deep-history", "m1", "mood", kMoodCard)}));
       }},
      {"nothing new", [] {}},
      {"a later batch",
       [&] {
         ingest(Json::array({card_record("related-history", "r1", "t3", card),
                             card_record("deep-history", "e2", "album2", kAlbumCard),
                             visible_record("album2")}));
       }},
      // The same record key again, without the social fields: a row rewritten after the mark.
      {"a repaired row written again", [&] { ingest(Json::array({stale_again})); }},
      // A kept post whose one mood-like card now reads as another application's.
      {"a kept post's card rewritten",
       [&] {
         archive.db.run("UPDATE evidence SET payload = ? WHERE record_key = 'm1'",
                        core::dump_line(card_record("deep-history", "m1", "mood", kAlbumCard)));
       }},
      // A program that knows nothing of the change log writes through the file's triggers.
      {"an older program's write",
       [&] {
         archive.db.run("UPDATE evidence SET payload = ? WHERE record_key = 'r1'",
                        core::dump_line(card_record("related-history", "r1", "t3", card)));
       }},
      // One that rebuilt the file without the triggers: its writes carry no stamps at all.
      {"writes without stamps",
       [&] {
         archive.db.exec(
             "DROP TRIGGER evidence_changes_update; DROP TRIGGER evidence_changes_insert");
         archive.db.run("UPDATE evidence SET payload = ? WHERE record_key = 'h1'",
                        core::dump_line(card_record("history", "h1", "t1", card)));
         archive.db.run(
             "INSERT INTO evidence (post_id, source, record_key, payload) "
             "SELECT post_id, 'deep-history', 'e3', ? FROM evidence WHERE record_key = 'e2'",
             core::dump_line(card_record("deep-history", "e3", "album2", kAlbumCard)));
       }},
      // The log put back under the marks (its tables restored from an older copy): the stamps of
      // later writes fall at or below the marks.
      {"a log behind the marks",
       [&] {
         archive.db.exec("DELETE FROM post_changes; UPDATE change_counter SET seq = 0");
         ingest(Json::array({card_record("history", "h4", "t4", card)}));
       }},
  };
  int copies = 0;
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    const auto scratch = dir / ("scratch-" + std::to_string(++copies));
    std::filesystem::create_directories(scratch);
    archive.db.exec("VACUUM INTO '" + (scratch / "archive.sqlite3").string() + "'");
    {
      archive::Archive copy(scratch);
      copy.db.exec("DELETE FROM change_marks; DELETE FROM post_listings");
    }
    startup_repairs(account);
    startup_repairs(scratch);

    archive::Archive repaired(scratch);
    const auto dump = [](archive::Archive& a) {
      return core::dump_line(
          {{"posts", a.db.rows("SELECT * FROM posts ORDER BY id")},
           {"evidence", a.db.rows("SELECT * FROM evidence ORDER BY id")},
           {"media", a.db.rows("SELECT * FROM media ORDER BY id")},
           {"quarantined", a.db.rows("SELECT * FROM quarantined_history ORDER BY post_id")}});
    };
    EXPECT_EQ(dump(archive), dump(repaired));
    EXPECT_EQ(read::read_timeline(account), read::read_timeline(scratch));
    // Nothing is left for the next start: it changes nothing.
    const std::string after = dump(archive);
    startup_repairs(account);
    EXPECT_EQ(dump(archive), after);
  }
  // The steps did repair: every card was re-read and both deep-only albums were set aside.
  for (const char* key : {"h1", "r1", "h4"}) {
    EXPECT_EQ(core::parse_json(payload(key))["social_version"], 2) << key;
  }
  EXPECT_FALSE(has_post("album"));
  EXPECT_FALSE(has_post("mood"));
  EXPECT_TRUE(has_post("album2"));
}

}  // namespace
}  // namespace velmora::collect
