#include "archive/storage.h"

#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "archive/photo_slots.h"
#include "core/crypto.h"
#include "core/time.h"

namespace velmora::archive {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS posts (
  id TEXT PRIMARY KEY,
  source_id TEXT UNIQUE,
  content TEXT NOT NULL,
  published_at TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS evidence (
  id INTEGER PRIMARY KEY,
  post_id TEXT NOT NULL REFERENCES posts(id),
  source TEXT NOT NULL,
  record_key TEXT NOT NULL,
  payload TEXT NOT NULL,
  UNIQUE(source, record_key)
);
CREATE TABLE IF NOT EXISTS media (
  id TEXT PRIMARY KEY,
  post_id TEXT NOT NULL REFERENCES posts(id),
  position INTEGER NOT NULL,
  candidates TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  local_path TEXT,
  sha256 TEXT,
  error TEXT,
  UNIQUE(post_id, position)
);
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  cursor TEXT,
  batches INTEGER NOT NULL DEFAULT 0,
  error TEXT
);
CREATE TABLE IF NOT EXISTS scan_checkpoints (
  name TEXT PRIMARY KEY,
  payload TEXT NOT NULL
);
-- Every photo merge reads its post's evidence: without this index each record would scan them all.
CREATE INDEX IF NOT EXISTS evidence_post ON evidence (post_id);
PRAGMA user_version = 1;
)sql";

// Which posts changed since a reader last looked: every write to a post, its evidence or its
// photo slots stamps the post id with the next number, whoever writes (older programs included,
// as the triggers live in the file). A view of the archive then re-reads only the posts stamped
// after its last read. One row per post id, so the table never outgrows the archive.
constexpr std::string_view kChangeLog = R"sql(
CREATE TABLE IF NOT EXISTS post_changes (
  post_id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS post_changes_seq ON post_changes (seq);
-- The last number given, in its one row: never below any seq in post_changes.
CREATE TABLE IF NOT EXISTS change_counter (
  seq INTEGER NOT NULL
);
INSERT INTO change_counter (seq) SELECT coalesce((SELECT max(seq) FROM post_changes), 0)
  WHERE NOT EXISTS (SELECT 1 FROM change_counter);
-- What the timeline lists and counts of each post, as read at the change stamp `seq`: a reader
-- starting cold reads these instead of every payload (read/stored_listings).
CREATE TABLE IF NOT EXISTS post_listings (
  post_id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL,
  listing BLOB NOT NULL
);
-- How far each pass that keeps its results against the stamps (the start-up repairs, the stored
-- listings) has gone: every post stamped at or below `seq` was seen by it. Cleared with the
-- listings whenever the log was found incomplete.
CREATE TABLE IF NOT EXISTS change_marks (
  name TEXT PRIMARY KEY,
  seq INTEGER NOT NULL
);
)sql";

// Which file this is: a random id that the first writer of this version to open the archive
// stores, and that nothing changes afterwards. A view that cached one file's posts then knows a
// different file put in its place (copied over it, or under a reused inode) from the same file
// changed. A table of its own, so that no fixed byte of the file changes and older programs,
// which look only for the tables they know, read and write the archive as before.
constexpr std::string_view kIdentity = R"sql(
CREATE TABLE IF NOT EXISTS archive_identity (
  id TEXT NOT NULL
);
)sql";

// The tables, the column naming the post each row belongs to, and their unique keys.
struct ChangedTable {
  std::string_view name;
  std::string_view post_column;
  std::vector<std::vector<std::string_view>> unique_keys;
};

const std::vector<ChangedTable>& changed_tables() {
  static const std::vector<ChangedTable> tables = {
      {"posts", "id", {{"id"}, {"source_id"}}},
      {"evidence", "post_id", {{"id"}, {"source", "record_key"}}},
      {"media", "post_id", {{"id"}, {"post_id", "position"}}}};
  return tables;
}

// Stamps the post whose id the SQL expression `post` gives (nothing when it gives null) with the
// next number, kept in change_counter: reading the number from post_changes itself would make
// each stamp's insert copy the rows it reads first. The counter still starts above the log's
// highest stamp, which an older program's trigger may have raised without it. Plain statements
// only: an INSERT OR REPLACE inside a trigger takes the conflict policy of the statement that
// fired it, so an upsert of evidence would fail on it. changes() is that of the UPDATE just
// before: 0 for a post not yet in the log.
std::string stamp_statements(const std::string& post) {
  return "UPDATE change_counter SET seq = max(seq, coalesce((SELECT max(seq) FROM post_changes), "
         "0)) + 1 WHERE " +
         post +
         " IS NOT NULL; UPDATE post_changes SET seq = (SELECT seq FROM change_counter) WHERE "
         "post_id = " +
         post + "; INSERT INTO post_changes (post_id, seq) SELECT " + post +
         ", seq FROM change_counter WHERE changes() = 0 AND " + post + " IS NOT NULL; ";
}

// The triggers that keep post_changes, named "<table>_changes_<event>", as (name, statement).
// An INSERT OR REPLACE deletes the rows it conflicts with without firing delete triggers, so the
// rows an insert is about to replace are stamped before it.
std::vector<std::pair<std::string, std::string>> change_triggers() {
  std::vector<std::pair<std::string, std::string>> triggers;
  for (const ChangedTable& table : changed_tables()) {
    const std::string column(table.post_column);
    const auto add = [&](std::string_view event, std::string_view timing, const std::string& body,
                         const std::string& when = "") {
      std::string name = std::string(table.name) + "_changes_" + std::string(event);
      std::string statement = "CREATE TRIGGER " + name + " " + std::string(timing) + " ON " +
                              std::string(table.name) + when + " BEGIN " + body + "END;";
      triggers.emplace_back(std::move(name), std::move(statement));
    };
    // Most inserts replace nothing: the WHEN clause spares them the stamps' statements.
    std::string replaced;
    std::string when;
    for (const auto& key : table.unique_keys) {
      std::string match;
      for (std::size_t i = 0; i < key.size(); ++i) {
        if (i > 0) match += " AND ";
        match += "old_row." + std::string(key[i]) + " = NEW." + std::string(key[i]);
      }
      const std::string from = " FROM " + std::string(table.name) + " AS old_row WHERE " + match;
      replaced += stamp_statements("(SELECT old_row." + column + from + ")");
      when += (when.empty() ? " WHEN " : " OR ") + ("EXISTS (SELECT 1" + from + ")");
    }
    add("replace", "BEFORE INSERT", replaced, when);
    add("insert", "AFTER INSERT", stamp_statements("NEW." + column));
    add("delete", "AFTER DELETE", stamp_statements("OLD." + column));
    // A row moved to another post changes both.
    add("update", "AFTER UPDATE",
        stamp_statements("OLD." + column) +
            stamp_statements("(CASE WHEN NEW." + column + " IS NOT OLD." + column + " THEN NEW." +
                             column + " END)"));
  }
  return triggers;
}

// True when every change trigger is in place, in whichever version.
bool change_log_complete(Connection& db) {
  const auto objects = db.row(
      "SELECT count(*) AS n FROM sqlite_master WHERE (type = 'table' AND name = 'post_changes') "
      "OR (type = 'trigger' AND name LIKE '%_changes_%')");
  return objects->at("n") == 1 + changed_tables().size() * 4;
}

// Columns that older archives lack, added in this order. `failure_reasons` came last: readers
// that predate it never name it, so they go on reading an archive that has it.
constexpr std::pair<std::string_view, std::string_view> kLaterMediaColumns[] = {
    {"width", "INTEGER"},
    {"height", "INTEGER"},
    {"byte_size", "INTEGER"},
    {"quality_checked", "TEXT"},
    {"failure_reasons", "TEXT"}};

fs::path resolve_root(const fs::path& given) {
  fs::path path = given;
  const std::string text = given.string();
  if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
    const char* home = std::getenv("HOME");
    path = fs::path(home ? home : "") / text.substr(std::min<std::size_t>(2, text.size()));
  }
  fs::create_directories(path);
  return fs::canonical(path);
}

bool schema_is_current(Connection& db) {
  if (db.row("PRAGMA user_version")->at("user_version") != 2) return false;
  const auto objects = db.row(
      "SELECT count(*) AS n FROM sqlite_master WHERE name IN "
      "('posts', 'evidence', 'media', 'jobs', 'scan_checkpoints', 'evidence_post', "
      "'post_changes', 'post_changes_seq', 'change_counter', 'post_listings', "
      "'change_marks', 'archive_identity') OR (type = 'trigger' AND name LIKE '%_changes_%')");
  if (objects->at("n") != 12 + changed_tables().size() * 4) return false;
  if (db.row("SELECT count(*) AS n FROM archive_identity")->at("n") != 1) return false;
  // Without its one row every stamp would fail, and with it every write.
  if (db.row("SELECT count(*) AS n FROM sqlite_master WHERE type = 'table' AND name = "
             "'change_counter'")
              ->at("n") != 1 ||
      db.row("SELECT count(*) AS n FROM change_counter")->at("n") != 1) {
    return false;
  }
  std::set<std::string> columns;
  for (const Json& column : db.rows("PRAGMA table_info(media)")) {
    columns.insert(column["name"].get<std::string>());
  }
  for (const auto& [name, type] : kLaterMediaColumns) {
    if (!columns.contains(std::string(name))) return false;
  }
  return true;
}

Connection open_archive(const fs::path& root) {
  Connection db(root / kArchiveFile, Access::ReadWrite, kArchiveBusyTimeout);
  if (db.row("PRAGMA journal_mode")->at("journal_mode") != "wal") {
    db.exec("PRAGMA journal_mode = WAL");
  }
  // A statement that rewrites a large value (the scan state, a card's evidence) keeps the old
  // pages in case it fails; past 64 KiB SQLite would spill them into a temporary file, written
  // page by page, on every such statement.
  db.exec("PRAGMA temp_store = MEMORY");
  // Photo workers open the archive once per photo: an archive that is already current needs no
  // write lock at all, which keeps those opens from queueing behind the ingesting thread.
  if (schema_is_current(db)) return db;
  Transaction tx(db);
  // A trigger missing until now let writes go unstamped: then no stored listing can be trusted.
  const bool log_was_complete = change_log_complete(db);
  db.exec(kSchema);
  db.exec(kChangeLog);
  // Triggers of an older version give the same stamps more slowly: all are made anew.
  for (const auto& [name, statement] : change_triggers()) {
    db.exec("DROP TRIGGER IF EXISTS " + name);
    db.exec(statement);
  }
  if (!log_was_complete) db.exec("DELETE FROM post_listings; DELETE FROM change_marks");
  db.exec(kIdentity);
  if (db.row("SELECT count(*) AS n FROM archive_identity")->at("n") != 1) {
    db.run("DELETE FROM archive_identity");
    db.run("INSERT INTO archive_identity (id) VALUES (?)", core::uuid4_hex());
  }
  std::set<std::string> columns;
  for (const Json& column : db.rows("PRAGMA table_info(media)")) {
    columns.insert(column["name"].get<std::string>());
  }
  for (const auto& [name, type] : kLaterMediaColumns) {
    if (!columns.contains(std::string(name))) {
      db.exec("ALTER TABLE media ADD COLUMN " + std::string(name) + " " + std::string(type));
    }
  }
  db.exec("PRAGMA user_version = 2");
  tx.commit();
  return db;
}

// The text form of a key: text unchanged, a number in decimal.
std::string key_text(const Json& record, std::string_view name) {
  const Json* value = core::member(record, name);
  if (value == nullptr || value->is_null()) {
    throw core::ValueError("record without " + std::string(name));
  }
  return core::text_of(*value);
}

// Validates `published_at`: absent or empty is fine; otherwise it must be an ISO 8601 time with a
// UTC offset. Gives the text to store.
std::optional<std::string> publication_time(const Json& record) {
  const Json* value = core::member(record, "published_at");
  if (core::is_empty(value)) return std::nullopt;
  if (!value->is_string()) {
    throw core::ValueError("Invalid isoformat string: " + core::text_of(*value));
  }
  const std::string& text = value->get_ref<const std::string&>();
  const auto parsed = core::parse_iso(text);
  if (!parsed) throw core::ValueError("Invalid isoformat string: '" + text + "'");
  if (!parsed->offset_seconds) throw core::ValueError("Publication time must include timezone");
  return text;
}

}  // namespace

std::string now() {
  return core::now();
}

std::optional<std::int64_t> change_stamp(Connection& db) {
  // Without every trigger some writes would go unstamped: as good as no log.
  if (!change_log_complete(db)) return std::nullopt;
  return db.row("SELECT coalesce(max(seq), 0) AS seq FROM post_changes")
      ->at("seq")
      .get<std::int64_t>();
}

std::optional<std::int64_t> change_mark(Connection& db, std::string_view name) {
  const std::optional<std::int64_t> latest = change_stamp(db);
  if (!latest) return std::nullopt;
  if (!db.row("SELECT 1 AS x FROM sqlite_master WHERE type = 'table' AND name = 'change_marks'")) {
    return std::nullopt;
  }
  const auto mark = db.row("SELECT seq FROM change_marks WHERE name = ?", name);
  if (!mark || !mark->at("seq").is_number_integer()) return std::nullopt;
  const auto seq = mark->at("seq").get<std::int64_t>();
  // Ahead of every stamp: the log was rebuilt or put back under it, so it names nothing.
  if (seq < 0 || seq > *latest) return std::nullopt;
  return seq;
}

void set_change_mark(Connection& db, std::string_view name, std::int64_t seq) {
  db.run(
      "INSERT INTO change_marks (name, seq) VALUES (?, ?) "
      "ON CONFLICT (name) DO UPDATE SET seq = excluded.seq",
      name, seq);
}

std::optional<std::string> archive_identity(Connection& db) {
  if (!db.row("SELECT 1 AS x FROM sqlite_master WHERE type = 'table' AND name = "
              "'archive_identity'")) {
    return std::nullopt;
  }
  const Json rows = db.rows("SELECT id FROM archive_identity LIMIT 2");
  if (rows.size() != 1 || !rows[0].at("id").is_string()) return std::nullopt;
  return rows[0].at("id").get<std::string>();
}

std::vector<std::string> posts_changed_since(Connection& db, std::int64_t stamp) {
  Statement select = db.prepare("SELECT post_id FROM post_changes WHERE seq > ?");
  select.bind(1, stamp);
  std::vector<std::string> ids;
  while (select.step()) ids.push_back(select.text(0));
  return ids;
}

bool transition_allowed(std::string_view from, std::string_view to) {
  static const std::set<std::pair<std::string_view, std::string_view>> kAllowed = {
      {"queued", "running"},    {"queued", "cancelled"},      {"running", "failed"},
      {"running", "paused"},    {"running", "cooldown"},      {"running", "cancelled"},
      {"running", "completed"}, {"running", "waiting_login"}, {"paused", "running"},
      {"paused", "cancelled"},  {"waiting_login", "running"}, {"waiting_login", "cancelled"},
      {"cooldown", "running"},  {"cooldown", "cancelled"},    {"failed", "running"},
      {"failed", "cancelled"},
  };
  return kAllowed.contains({from, to});
}

Archive::Archive(const fs::path& root) : root(resolve_root(root)), db(open_archive(this->root)) {}

std::string Archive::create_job(std::string_view kind) {
  std::string id = core::uuid4_hex();
  Transaction tx(db);
  db.run("INSERT INTO jobs (id, kind, state) VALUES (?, ?, 'queued')", id, kind);
  tx.commit();
  return id;
}

void Archive::transition(std::string_view key, std::string_view state) {
  Transaction tx(db);
  const auto job = db.row("SELECT state FROM jobs WHERE id = ?", key);
  if (!job || !transition_allowed((*job)["state"].get_ref<const std::string&>(), state)) {
    throw core::ValueError("Invalid job transition");
  }
  db.run("UPDATE jobs SET state = ? WHERE id = ?", state, key);
  tx.commit();
}

std::int64_t Archive::recover_jobs() {
  Transaction tx(db);
  const std::int64_t changed = db.run("UPDATE jobs SET state = 'paused' WHERE state = 'running'");
  tx.commit();
  return changed;
}

void Archive::ingest(const Json& records, const std::optional<std::string>& job_id,
                     const std::optional<Json>& cursor) {
  const Json& list = core::as_list(records);
  Transaction tx(db);
  if (job_id) {
    const auto job = db.row("SELECT state FROM jobs WHERE id = ?", *job_id);
    if (!job || (*job)["state"] != "running") throw core::ValueError("Job must be running");
  }

  Statement by_evidence =
      db.prepare("SELECT post_id FROM evidence WHERE source = ? AND record_key = ?");
  Statement by_source_id = db.prepare("SELECT id FROM posts WHERE source_id = ?");
  Statement insert_post = db.prepare(
      "INSERT OR IGNORE INTO posts (id, source_id, content, published_at, created_at) "
      "VALUES (?, ?, ?, ?, ?)");
  // Only a row that changes is written: every write stamps the post in the change log.
  Statement update_post = db.prepare(
      "UPDATE posts SET content = CASE WHEN length(?1) > length(content) THEN ?1 ELSE content END, "
      "published_at = COALESCE(published_at, ?2) WHERE id = ?3 AND "
      "(length(?1) > length(content) OR (published_at IS NULL AND ?2 IS NOT NULL))");
  Statement upsert_evidence = db.prepare(
      "INSERT INTO evidence (post_id, source, record_key, payload) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (source, record_key) DO UPDATE SET payload = excluded.payload");

  for (const Json& record : list) {
    const std::string source = key_text(record, "source");
    const std::string record_key = key_text(record, "record_key");
    const Json* source_id_value = core::member(record, "source_id");
    const std::optional<std::string> source_id =
        core::is_empty(source_id_value) ? std::nullopt
                                        : std::optional(core::text_of(*source_id_value));

    std::string post_id;
    by_evidence.reset();
    if (by_evidence.bind_all(source, record_key).step()) {
      post_id = by_evidence.text(0);
    } else if (source_id) {
      by_source_id.reset();
      if (by_source_id.bind_all(*source_id).step()) post_id = by_source_id.text(0);
    }
    if (post_id.empty()) post_id = core::uuid4_hex();

    const std::optional<std::string> published = publication_time(record);
    const Json* content_value = core::member(record, "content");
    const std::string content =
        core::is_empty(content_value) ? std::string() : core::text_of(*content_value);

    insert_post.reset();
    insert_post.bind_all(post_id, source_id, content, published, now()).run();
    update_post.reset();
    update_post.bind_all(content, published, post_id).run();
    upsert_evidence.reset();
    upsert_evidence.bind_all(post_id, source, record_key, core::dump_line(record)).run();

    merge(db, post_id, record);
  }

  if (job_id) {
    db.run("UPDATE jobs SET cursor = ?, batches = batches + 1 WHERE id = ?",
           core::dump_ascii(cursor.value_or(Json())), *job_id);
  }
  tx.commit();
}

}  // namespace velmora::archive
