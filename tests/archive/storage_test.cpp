/*
 * Checks the archive store against real SQLite files in a temporary directory: how opening a
 * directory creates or upgrades the database, how ingest folds records into posts, evidence and
 * media, and how jobs change state. Records are built as Json by visible() and history(), handed
 * to ingest, and read back with plain SQL through archive.db, so the table and column names here
 * are tied to the schema. The upgrade cases share one order of steps: bring the file into an older
 * form, close that connection, then construct a new Archive, because the upgrade happens on
 * opening.
 */
#include "archive/storage.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora::archive {
namespace {

using core::Json;

// The tid serves as both record_key and source_id, so ingesting the same tid twice is a redelivery
// of one record, not a second one. The time is a Json with a zone offset by default; a text
// without an offset makes ingest throw.
Json visible(const std::string& tid, const std::string& content, Json photos = Json::array(),
             Json published = "2020-01-02T03:04:05+08:00") {
  return Json{{"source", "visible"},
              {"record_key", tid},
              {"source_id", tid},
              {"content", content},
              {"published_at", published},
              {"photos", photos},
              {"author", {{"uin", "1"}, {"nickname", "我"}}},
              {"likes", Json::array()},
              {"comments", Json::array()},
              {"like_count", 0},
              {"comment_count", 0}};
}

// Key and tid are separate here, so several records can point at one post, or one record can be
// redelivered under another source_id. The null published_at means such a record brings no
// publication time to its post.
Json history(const std::string& key, const std::string& tid, const std::string& content) {
  return Json{{"source", "history"},     {"record_key", key},
              {"source_id", tid},        {"content", content},
              {"published_at", nullptr}, {"interaction_time", "1577800000"},
              {"photos", Json::array()}};
}

// The text is pasted into the statement unescaped, which lets callers add a condition, as in "jobs
// WHERE state = 'running'". An aggregate without GROUP BY gives one row even for an empty table,
// so there is a row to dereference.
std::int64_t count(Archive& archive, const std::string& table) {
  return archive.db.row("SELECT count(*) AS n FROM " + table)->at("n").get<std::int64_t>();
}

// The post must exist: the result of row() is dereferenced without a check.
Json post(Archive& archive, const std::string& source_id) {
  return *archive.db.row("SELECT * FROM posts WHERE source_id = ?", source_id);
}

// GoogleTest builds a new fixture object for each test, so no test sees the files of another.
class ArchiveTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

TEST_F(ArchiveTest, UpgradesAnOldMediaTableInOrderAndKeepsItsRows) {
  {
    // The inner block ends this raw connection before an Archive opens the same file.
    Connection old(dir / "archive.sqlite3", Access::ReadWrite, std::chrono::milliseconds(100));
    // This media table has eight columns; width, height, byte_size, quality_checked and
    // failure_reasons are absent, and user_version is 1.
    old.exec(
        "CREATE TABLE posts (id TEXT PRIMARY KEY, source_id TEXT UNIQUE, content TEXT NOT NULL, "
        "published_at TEXT, created_at TEXT NOT NULL);"
        "CREATE TABLE media (id TEXT PRIMARY KEY, post_id TEXT NOT NULL REFERENCES posts(id), "
        "position INTEGER NOT NULL, candidates TEXT NOT NULL, state TEXT NOT NULL DEFAULT "
        "'pending', local_path TEXT, sha256 TEXT, error TEXT, UNIQUE(post_id, position));"
        "INSERT INTO posts VALUES ('p', 't', 'x', NULL, '2020-01-01T00:00:00+00:00');"
        "INSERT INTO media (id, post_id, position, candidates, state, local_path) VALUES "
        "('m', 'p', 0, '[]', 'saved', 'media/a.jpg');"
        "PRAGMA user_version = 1;");
  }
  // The first round upgrades the file and the second opens the result. Opening must therefore be
  // repeatable: SQLite refuses to add a column that is already there.
  for (int round = 0; round < 2; ++round) {
    Archive archive(dir.path());
    std::vector<std::string> columns;
    for (const Json& c : archive.db.rows("PRAGMA table_info(media)")) columns.push_back(c["name"]);
    // SQLite appends added columns, so the five new ones must follow error in exactly the order in
    // which they are added.
    EXPECT_EQ(columns,
              (std::vector<std::string>{"id", "post_id", "position", "candidates", "state",
                                        "local_path", "sha256", "error", "width", "height",
                                        "byte_size", "quality_checked", "failure_reasons"}));
    EXPECT_EQ(archive.db.row("PRAGMA user_version")->at("user_version"), 2);
    EXPECT_EQ(archive.db.row("PRAGMA journal_mode")->at("journal_mode"), "wal");
    EXPECT_EQ(archive.db.row("SELECT local_path FROM media WHERE id = 'm'")->at("local_path"),
              "media/a.jpg");
    EXPECT_EQ(count(archive, "jobs"), 0);  // the missing tables were created
  }
}

// The archive of the version before failure reasons: current in every other way (user_version 2),
// so only the one column is added, and its slots keep their rows.
TEST_F(ArchiveTest, ArchiveWithoutFailureReasonsGainsTheColumnLast) {
  {
    Archive archive(dir.path());
    archive.ingest(
        Json::array({visible("t1", "x", Json::array({Json::array({"https://a.qpic.cn/1"})}))}));
    // Only the column goes; user_version stays 2. The version number alone thus cannot tell this
    // file from a current one.
    archive.db.exec("ALTER TABLE media DROP COLUMN failure_reasons");
    archive.db.run("UPDATE media SET state = 'failed', error = 'ValueError'");
  }
  const std::string slots = "SELECT post_id, position, candidates, state, error FROM media";
  Json before;
  {
    // The snapshot is read through a bare connection because opening an Archive here would add the
    // column before the comparison begins.
    Connection old(dir / "archive.sqlite3", Access::ReadOnly, std::chrono::milliseconds(100));
    before = old.rows(slots);
  }
  Archive archive(dir.path());
  const Json columns = archive.db.rows("PRAGMA table_info(media)");
  EXPECT_EQ(columns.back()["name"], "failure_reasons");
  EXPECT_EQ(columns.size(), 13u);
  EXPECT_EQ(archive.db.rows(slots), before);
  // Slots stored before the column existed read as null in it, even those already marked failed.
  EXPECT_EQ(archive.db.row("SELECT failure_reasons FROM media")->at("failure_reasons"), nullptr);
  EXPECT_EQ(archive.db.row("PRAGMA user_version")->at("user_version"), 2);
}

// Archives of the version before the change counter stamp through triggers that read
// post_changes itself. Opening one makes every trigger anew and starts the counter at the last
// stamp given; the stored listings stay when the old log was complete, and go when it was not.
TEST_F(ArchiveTest, ChangeTriggersOfTheVersionBeforeTheCounterAreMadeAnew) {
  const auto stamp_of = [](Archive& archive, const std::string& source_id) {
    return archive.db
        .row(
            "SELECT seq FROM post_changes WHERE post_id = (SELECT id FROM posts WHERE "
            "source_id = ?)",
            source_id)
        ->at("seq")
        .get<std::int64_t>();
  };
  // Opening the archive first gives it the current schema, which is then taken back piece by
  // piece. With complete set to false one trigger stays missing, so changes could have gone
  // unlogged.
  const auto make_old = [&](bool complete) {
    Archive archive(dir.path());
    archive.db.exec("DROP TABLE change_counter");
    // Stand-ins with the old names: what matters is that they are not the current ones.
    for (const Json& trigger :
         archive.db.rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger'")) {
      const std::string name = trigger["name"];
      archive.db.exec("DROP TRIGGER " + name);
      if (!complete && name == "media_changes_delete") continue;
      archive.db.exec("CREATE TRIGGER " + name + " AFTER DELETE ON " +
                      trigger["tbl_name"].get<std::string>() +
                      " BEGIN UPDATE post_changes SET seq = (SELECT max(seq) + 1 FROM "
                      "post_changes); END");
    }
    // A marker row: whether it survives the next opening shows if the listings were kept. REPLACE
    // allows for the second call, which may meet the row left by the first.
    archive.db.exec("INSERT OR REPLACE INTO post_listings VALUES ('kept', 1, x'00')");
  };
  {
    Archive archive(dir.path());
    archive.ingest(Json::array({visible("t1", "一"), visible("t2", "二")}));
  }
  make_old(true);
  std::int64_t last = 0;
  {
    Archive archive(dir.path());
    last = archive.db.row("SELECT max(seq) AS seq FROM post_changes")->at("seq");
    EXPECT_EQ(archive.db.row("SELECT seq FROM change_counter")->at("seq"), last);
    EXPECT_EQ(count(archive, "change_counter"), 1);
    EXPECT_EQ(count(archive,
                    "sqlite_master WHERE type = 'trigger' AND sql LIKE "
                    "'%change_counter%'"),
              12);
    EXPECT_EQ(count(archive, "post_listings"), 1);
    EXPECT_EQ(change_stamp(archive.db), last);

    archive.ingest(Json::array({visible("t3", "三")}));
    EXPECT_GT(stamp_of(archive, "t3"), last);
    archive.ingest(Json::array({visible("t1", "一又改了")}));
    EXPECT_GT(stamp_of(archive, "t1"), stamp_of(archive, "t3"));
    // Of the three posts, t3 was added and t1 changed after last, while t2 was untouched, which
    // leaves two.
    EXPECT_EQ(posts_changed_since(archive.db, last).size(), 2u);
    // The highest stamp is noted again before the file is aged a second time, since the two writes
    // above have moved it on.
    last = *change_stamp(archive.db);
  }
  make_old(false);
  {
    Archive archive(dir.path());
    EXPECT_EQ(count(archive, "post_listings"), 0);
    EXPECT_EQ(archive.db.row("SELECT seq FROM change_counter")->at("seq"), last);
    // The table stays but loses its single row, a different damage from the dropped table above.
    archive.db.exec("DELETE FROM change_counter");
  }
  Archive archive(dir.path());  // the counter's row comes back, and writes go on
  archive.ingest(Json::array({visible("t4", "四")}));
  EXPECT_GT(stamp_of(archive, "t4"), last);
}

// An older program restores a missing trigger in its own form, which numbers stamps from the log
// alone; stamps of the current triggers beside it must still rise above them.
TEST_F(ArchiveTest, StampsRiseAboveThoseOfAnOlderTriggerBesideThem) {
  Archive archive(dir.path());
  archive.ingest(Json::array({visible("t1", "一")}));
  // The trigger body raises the stamp twice and leaves change_counter alone, so the log runs ahead
  // of the counter. If the highest stamp is 5, one update writes 6 and then 7 while the counter
  // still says 5.
  archive.db.exec(
      "DROP TRIGGER posts_changes_update; CREATE TRIGGER posts_changes_update AFTER UPDATE ON "
      "posts BEGIN UPDATE post_changes SET seq = (SELECT max(seq) + 1 FROM post_changes) WHERE "
      "post_id = NEW.id; UPDATE post_changes SET seq = (SELECT max(seq) + 1 FROM post_changes) "
      "WHERE post_id = NEW.id; END");
  archive.db.run("UPDATE posts SET content = '一二' WHERE source_id = 't1'");
  const std::int64_t older = *change_stamp(archive.db);
  archive.ingest(Json::array({visible("t2", "二")}));
  // Numbering from the counter alone would give t2 the stamp 6 in that example, below the 7
  // already handed out, and a reader asking for changes since 7 would miss it.
  EXPECT_EQ(posts_changed_since(archive.db, older).size(), 1u);
  EXPECT_GT(*change_stamp(archive.db), older);
}

// Every archive a writer opens carries an identity of its own, kept from open to open; an archive
// from before the identity (its table gone) gets one at its next open, and nothing else changes.
TEST_F(ArchiveTest, EachArchiveFileKeepsAnIdentityOfItsOwn) {
  std::optional<std::string> first;
  {
    Archive archive(dir / "1");
    first = archive_identity(archive.db);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 32u);
    archive.ingest(Json::array({visible("t1", "一")}));
  }
  Archive again(dir / "1");
  EXPECT_EQ(archive_identity(again.db), first);
  Archive other(dir / "2");
  EXPECT_NE(archive_identity(other.db), first);

  again.db.exec("DROP TABLE archive_identity");
  // With the table gone the lookup gives an empty optional instead of throwing.
  EXPECT_FALSE(archive_identity(again.db));
  again.close();
  Archive upgraded(dir / "1");
  const std::optional<std::string> given = archive_identity(upgraded.db);
  ASSERT_TRUE(given);
  // Path and posts are the same as before, yet the identity differs, so it cannot be derived from
  // either.
  EXPECT_NE(given, first);
  EXPECT_EQ(upgraded.db.row("PRAGMA user_version")->at("user_version"), 2);
  EXPECT_EQ(upgraded.db.row("SELECT count(*) AS n FROM posts")->at("n"), 1);
}

TEST_F(ArchiveTest, RootIsResolvedAndCreated) {
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  Archive archive(dir / "link" / "123");
  // The directory 123 does not exist beforehand. canonical() throws for a missing path, so this
  // line also needs the Archive to have created it behind the link.
  EXPECT_EQ(archive.root, std::filesystem::canonical(dir / "real" / "123"));
  EXPECT_TRUE(std::filesystem::exists(dir / "real" / "123" / "archive.sqlite3"));
}

TEST_F(ArchiveTest, JobTransitionsFollowTheStateMachine) {
  Archive archive(dir.path());
  const std::string job = archive.create_job();
  // The text comparison works because Json keeps insertion order, here the order of the selected
  // columns.
  EXPECT_EQ(archive.db.row("SELECT kind, state, cursor, batches, error FROM jobs")->dump(),
            R"({"kind":"import","state":"queued","cursor":null,"batches":0,"error":null})");
  // A queued job must run before it can complete. Running again is allowed after failed, but not
  // from running itself or after completed.
  EXPECT_THROW(archive.transition(job, "completed"), core::ValueError);
  EXPECT_THROW(archive.transition("missing", "running"), core::ValueError);
  archive.transition(job, "running");
  EXPECT_THROW(archive.transition(job, "running"), core::ValueError);
  archive.transition(job, "failed");
  archive.transition(job, "running");
  archive.transition(job, "completed");
  EXPECT_THROW(archive.transition(job, "running"), core::ValueError);
  EXPECT_EQ(archive.db.row("SELECT state FROM jobs")->at("state"), "completed");

  // The only job so far is completed, and recovery counts just the jobs it takes out of running.
  EXPECT_EQ(archive.recover_jobs(), 0);
  const std::string a = archive.create_job("online-trial");
  const std::string b = archive.create_job("online-trial");
  archive.transition(a, "running");
  archive.transition(b, "running");
  EXPECT_EQ(archive.recover_jobs(), 2);
  EXPECT_EQ(count(archive, "jobs WHERE state = 'running'"), 0);
}

TEST_F(ArchiveTest, IngestMergesPostsAcrossSourcesAndRedeliveries) {
  Archive archive(dir.path());
  archive.ingest(Json::array({visible("t1", "一二三四五六七八九十")}));
  // Nine characters against the stored ten: the record joins the post through its source_id but
  // does not replace the longer text.
  archive.ingest(Json::array({history("h1", "t1", "一二三四五六七八九")}));
  EXPECT_EQ(count(archive, "posts"), 1);
  EXPECT_EQ(count(archive, "evidence"), 2);
  EXPECT_EQ(post(archive, "t1")["content"], "一二三四五六七八九十");

  // Redelivery replaces the payload in place: no second post or evidence row.
  const auto id_before =
      archive.db.row("SELECT id FROM evidence WHERE record_key = 'h1'")->at("id");
  archive.ingest(Json::array({history("h1", "t1", "abcdefghij")}));  // equal length: stored stays
  EXPECT_EQ(count(archive, "evidence"), 2);
  EXPECT_EQ(archive.db.row("SELECT id FROM evidence WHERE record_key = 'h1'")->at("id"), id_before);
  // The evidence takes the new payload even though the post keeps its old content; the two are
  // updated by separate rules.
  EXPECT_NE(archive.db.row("SELECT payload FROM evidence WHERE record_key = 'h1'")
                ->at("payload")
                .get<std::string>()
                .find("abcdefghij"),
            std::string::npos);
  EXPECT_EQ(post(archive, "t1")["content"], "一二三四五六七八九十");
  // Longer in characters (not bytes) replaces it.
  archive.ingest(Json::array({history("h2", "t1", "abcdefghijk")}));
  // The new text has 11 characters against 10, but only 11 bytes against 30 in UTF-8, so a
  // comparison by bytes would have kept the old one.
  EXPECT_EQ(post(archive, "t1")["content"], "abcdefghijk");
}

TEST_F(ArchiveTest, FirstPublicationTimeWins) {
  Archive archive(dir.path());
  archive.ingest(Json::array({history("h1", "t1", "x")}));
  // A null time does not count as the first one, so the post stays open to the time of a later
  // record.
  EXPECT_TRUE(post(archive, "t1")["published_at"].is_null());
  archive.ingest(Json::array({visible("t1", "x", Json::array(), "2019-05-01T10:00:00+08:00")}));
  archive.ingest(Json::array({visible("t1", "x", Json::array(), "2021-05-01T10:00:00+08:00")}));
  EXPECT_EQ(post(archive, "t1")["published_at"], "2019-05-01T10:00:00+08:00");
}

TEST_F(ArchiveTest, RecordKeyedEvidenceKeepsItsPostWhenTheSourceIdMoves) {
  Archive archive(dir.path());
  archive.ingest(Json::array({history("h1", "t1", "a"), visible("t2", "b")}));
  archive.ingest(Json::array({history("h1", "t2", "aaaa")}));
  // The evidence row h1 already belongs to t1, and that link outweighs the source_id in the
  // redelivered record. Its four characters therefore replace the "a" of t1, and t2 keeps "b".
  EXPECT_EQ(post(archive, "t1")["content"], "aaaa");
  EXPECT_EQ(post(archive, "t2")["content"], "b");
}

TEST_F(ArchiveTest, StoredTextFormsAreExact) {
  Archive archive(dir.path());
  const std::string job = archive.create_job("online-trial");
  archive.transition(job, "running");
  const Json record = visible("t1", "你好 \"q\" \u007f 😀");
  archive.ingest(Json::array({record}), job, Json{{"phase", "历史"}, {"pos", 3}});
  // The payload keeps the key order of the record and writes non-ASCII characters as they are,
  // with a space after each comma and colon.
  EXPECT_EQ(archive.db.row("SELECT payload FROM evidence")->at("payload"),
            "{\"source\": \"visible\", \"record_key\": \"t1\", \"source_id\": \"t1\", \"content\": "
            "\"你好 \\\"q\\\" \u007f 😀\", \"published_at\": \"2020-01-02T03:04:05+08:00\", "
            "\"photos\": [], \"author\": {\"uin\": \"1\", \"nickname\": \"我\"}, \"likes\": [], "
            "\"comments\": [], \"like_count\": 0, \"comment_count\": 0}");
  EXPECT_EQ(archive.db.row("SELECT cursor, batches FROM jobs")->dump(),
            R"({"cursor":"{\"phase\": \"\\u5386\\u53f2\", \"pos\": 3}","batches":1})");
  // An empty batch still counts, and an absent cursor is stored as the text null.
  archive.ingest(Json::array(), job);
  // This is the four-letter text null, not the SQL NULL that a new job has in its cursor.
  EXPECT_EQ(archive.db.row("SELECT cursor, batches FROM jobs")->dump(),
            R"({"cursor":"null","batches":2})");
  EXPECT_TRUE(post(archive, "t1")["created_at"].get<std::string>().ends_with("+00:00"));
}

TEST_F(ArchiveTest, AFailingRecordLeavesTheWholeBatchUnstored) {
  Archive archive(dir.path());
  const std::string job = archive.create_job("online-trial");
  archive.transition(job, "running");
  // This committed batch is the baseline: one post, one evidence row, cursor {"pos": 0} and one
  // batch. The cases below share the archive, and each must leave exactly this behind.
  archive.ingest(Json::array({visible("t0", "before")}), job, Json{{"pos", 0}});

  // An empty message means that any ValueError will do, whatever its text.
  struct Case {
    std::string name;
    Json bad;
    std::string message;
  } cases[] = {
      {"naive time", visible("t19", "x", Json::array(), "2020-01-02T03:04:05"),
       "Publication time must include timezone"},
      {"unparsable time", visible("t19", "x", Json::array(), "yesterday"), ""},
      {"unsplittable url",
       visible("t19", "x", Json::array({Json::array({"https://[abc/psc?/V50x/b"})})), ""},
      {"no record key", Json{{"source", "visible"}, {"content", "x"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json batch = Json::array();
    // The bad record is the 20th of 30, so 19 good ones with photos come before it and would
    // remain if records were committed singly. Three of the bad records reuse t19, the tid
    // delivered just before them.
    for (int i = 1; i <= 30; ++i) {
      batch.push_back(i == 20 ? c.bad
                              : visible("t" + std::to_string(i), "x",
                                        Json::array({Json::array({"https://a1.qpic.cn/psc?/" +
                                                                  std::to_string(i) + "/b"})})));
    }
    try {
      archive.ingest(batch, job, Json{{"pos", 30}});
      ADD_FAILURE() << "the batch was stored";
    } catch (const core::ValueError& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
    // Only t0 is left, and it has no photos, hence no media rows.
    EXPECT_EQ(count(archive, "posts"), 1);
    EXPECT_EQ(count(archive, "evidence"), 1);
    EXPECT_EQ(count(archive, "media"), 0);
    EXPECT_EQ(archive.db.row("SELECT cursor, batches FROM jobs")->dump(),
              R"({"cursor":"{\"pos\": 0}","batches":1})");
  }
}

TEST_F(ArchiveTest, IngestChecksTheJob) {
  Archive archive(dir.path());
  const std::string job = archive.create_job("online-trial");
  archive.transition(job, "running");
  archive.transition(job, "paused");
  try {
    archive.ingest(Json::array({visible("t1", "x")}), job);
    ADD_FAILURE() << "stored into a paused job";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "Job must be running");
  }
  // The job is checked even when the batch holds no records.
  EXPECT_THROW(archive.ingest(Json::array(), std::string("missing")), core::ValueError);
  archive.ingest(Json::array({visible("t1", "x")}));
  EXPECT_EQ(count(archive, "posts"), 1);
  // Without a job id the batch is stored but credited to no job, so the paused one still counts
  // zero.
  EXPECT_EQ(archive.db.row("SELECT batches FROM jobs")->at("batches"), 0);
}

}  // namespace
}  // namespace velmora::archive
