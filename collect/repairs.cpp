#include "collect/repairs.h"

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/locking.h"
#include "archive/sqlite.h"
#include "core/json.h"
#include "core/json_scan.h"
#include "read/stored_listings.h"
#include "records/history.h"
#include "records/social.h"

namespace velmora::collect {
namespace {

using core::Json;

constexpr std::string_view kDeepHistory = "deep-history";

// The repairs' mark in change_marks. A version whose repairs read cards differently (another
// history_social or non_mood) names a new mark, so that its first start checks every row again.
constexpr std::string_view kRepairsMark = "startup-repairs-v1";
// Past this many changed posts (or a quarter of the archive) one pass over the whole evidence
// table costs less than a look-up per post.
constexpr std::size_t kMostChanged = 1000;

// Which posts a repair looks at: every post, or only those listed (sorted, so that the look-ups
// walk the evidence index front to back).
struct Scope {
  std::optional<std::vector<std::string>> posts;  // absent: all
};

// The stamp each post that a repair wrote carries right after its write, so that the mark can
// tell the repairs' own stamps from another writer's.
using OwnStamps = std::unordered_map<std::string, std::int64_t>;

void note_own_stamps(archive::Connection& db, const std::set<std::string>& posts,
                     OwnStamps* stamps) {
  if (stamps == nullptr) return;
  archive::Statement select = db.prepare("SELECT seq FROM post_changes WHERE post_id = ?");
  for (const std::string& post : posts) {
    select.reset();
    select.bind(1, post);
    if (select.step()) (*stamps)[post] = select.integer(0);
  }
  select.reset();
}

// The two members of a stored record that decide whether its social fields are re-read, as raw
// JSON text (empty when absent). Only the keys are decoded: the markup is kilobytes per row.
struct SocialMembers {
  std::string_view evidence_html;
  std::string_view social_version;
};

SocialMembers social_members(std::string_view payload) {
  SocialMembers members;
  core::for_each_member(payload, [&](std::string_view key, std::string_view raw) {
    if (key == "evidence_html") {
      members.evidence_html = raw;
    } else if (key == "social_version") {
      members.social_version = raw;
    }
  });
  return members;
}

// The card markup a stored `evidence_html` holds: its text, or empty text when it is absent or
// not text.
std::string markup_of(std::string_view raw) {
  if (raw.empty()) return {};
  Json value = core::decode_member(raw);
  return value.is_string() ? std::move(value.get_ref<std::string&>()) : std::string();
}

// Whether every evidence row of a post is a deep-history card of another application. `cards`
// selects (source, payload) of one post's evidence.
bool only_non_mood_cards(archive::Statement& cards, const Json& post_id) {
  cards.reset();
  cards.bind(1, post_id);
  std::vector<std::string> markups;
  bool deep_only = true;
  while (cards.step()) {
    if (cards.text_view(0) != kDeepHistory) {
      deep_only = false;
      break;
    }
    markups.push_back(markup_of(social_members(cards.text_view(1)).evidence_html));
  }
  cards.reset();
  if (!deep_only || markups.empty()) return false;
  for (const std::string& markup : markups) {
    if (!records::non_mood(markup)) return false;
  }
  return true;
}

}  // namespace

namespace {

// The rewrite normalize_social() gives the stored record `payload`, or nullopt when it needs none.
std::optional<std::string> social_rewrite(std::string_view payload) {
  const SocialMembers members = social_members(payload);
  if (members.evidence_html.empty()) return std::nullopt;
  if (!members.social_version.empty() && core::decode_member(members.social_version) == Json(2)) {
    return std::nullopt;
  }
  const std::string markup = markup_of(members.evidence_html);
  if (markup.empty()) return std::nullopt;
  const std::shared_ptr<const Json> social = records::history_social(markup);
  Json record = core::parse_json(payload);
  // operator[] keeps an existing member in its place and appends a new one.
  for (const char* key : {"likes", "comments", "social_version"}) record[key] = social->at(key);
  return core::dump_line(record);
}

struct Rewrite {
  std::int64_t id;
  std::string post_id;
  std::string payload;
};

std::int64_t normalize_social(archive::Archive& archive, const Scope& scope, OwnStamps* stamps) {
  std::vector<Rewrite> queued;
  const auto take = [&](archive::Statement& rows) {
    while (rows.step()) {
      if (std::optional<std::string> payload = social_rewrite(rows.text_view(1))) {
        queued.push_back({rows.integer(0), rows.text(2), std::move(*payload)});
      }
    }
  };
  if (!scope.posts) {
    archive::Statement rows =
        archive.db.prepare("SELECT id, payload, post_id FROM evidence ORDER BY id");
    take(rows);
  } else {
    archive::Statement rows = archive.db.prepare(
        "SELECT id, payload, post_id FROM evidence WHERE post_id = ? ORDER BY id");
    for (const std::string& post : *scope.posts) {
      rows.reset();
      rows.bind(1, post);
      take(rows);
    }
    rows.reset();
  }
  if (queued.empty()) return 0;

  archive::Transaction tx(archive.db);
  archive::Statement update = archive.db.prepare("UPDATE evidence SET payload = ? WHERE id = ?");
  std::set<std::string> posts;
  for (const Rewrite& rewrite : queued) {
    update.reset();
    update.bind_all(rewrite.payload, rewrite.id).run();
    posts.insert(rewrite.post_id);
  }
  note_own_stamps(archive.db, posts, stamps);
  tx.commit();
  return static_cast<std::int64_t>(queued.size());
}

std::int64_t quarantine_non_moods(archive::Archive& archive, const Scope& scope,
                                  OwnStamps* stamps) {
  archive::Connection& db = archive.db;
  // The table is created inside the transaction too, so that a failure leaves no trace at all.
  archive::Transaction tx(db);
  db.exec(
      "CREATE TABLE IF NOT EXISTS quarantined_history ("
      "post_id TEXT PRIMARY KEY, payload TEXT NOT NULL, reason TEXT NOT NULL)");
  std::vector<std::string> candidates;
  if (scope.posts) {
    // A listed post without deep-history evidence is kept below without a card read.
    candidates = *scope.posts;
  } else {
    archive::Statement select =
        db.prepare("SELECT DISTINCT post_id FROM evidence WHERE source = ?");
    select.bind(1, kDeepHistory);
    while (select.step()) candidates.push_back(select.text(0));
  }

  archive::Statement other_sources =
      db.prepare("SELECT 1 FROM evidence WHERE post_id = ? AND source <> ? LIMIT 1");
  archive::Statement cards =
      db.prepare("SELECT source, payload FROM evidence WHERE post_id = ? ORDER BY id");
  std::set<std::string> removed;
  for (const std::string& post : candidates) {
    const Json post_id(post);
    // Seen by another source: kept, without parsing a single card.
    other_sources.reset();
    const bool seen_elsewhere = other_sources.bind_all(post_id, kDeepHistory).step();
    other_sources.reset();
    if (seen_elsewhere || !only_non_mood_cards(cards, post_id)) continue;

    if (!db.row("SELECT 1 FROM quarantined_history WHERE post_id = ?", post_id)) {
      Json snapshot = core::object_with_room(3);
      snapshot["post"] = db.row("SELECT * FROM posts WHERE id = ?", post_id).value_or(Json());
      snapshot["evidence"] =
          db.rows("SELECT * FROM evidence WHERE post_id = ? ORDER BY id", post_id);
      snapshot["media"] =
          db.rows("SELECT * FROM media WHERE post_id = ? ORDER BY position", post_id);
      db.run("INSERT INTO quarantined_history (post_id, payload, reason) VALUES (?, ?, ?)", post_id,
             core::dump_line(snapshot), kQuarantineReason);
    }
    db.run("DELETE FROM evidence WHERE post_id = ?", post_id);
    db.run("DELETE FROM media WHERE post_id = ?", post_id);
    db.run("DELETE FROM posts WHERE id = ?", post_id);
    removed.insert(post);
  }
  note_own_stamps(db, removed, stamps);
  tx.commit();
  return static_cast<std::int64_t>(removed.size());
}

// Which posts the start-up repairs must look at: those stamped after their mark, or all of them
// without a mark (never repaired by this version, or the log could not vouch for the time since)
// or when most posts changed. Gives the scope and the latest stamp it was read at.
std::pair<Scope, std::optional<std::int64_t>> repairs_scope(archive::Connection& db) {
  archive::ReadTransaction read(db);
  const std::optional<std::int64_t> latest = archive::change_stamp(db);
  const std::optional<std::int64_t> mark = archive::change_mark(db, kRepairsMark);
  if (!latest || !mark) return {Scope{}, latest};
  std::vector<std::string> changed = archive::posts_changed_since(db, *mark);
  const auto posts = db.row("SELECT count(*) AS n FROM posts")->at("n").get<std::size_t>();
  if (changed.size() > std::max(kMostChanged, posts / 4)) return {Scope{}, latest};
  std::sort(changed.begin(), changed.end());
  return {Scope{std::move(changed)}, latest};
}

// Moves the repairs' mark past every stamp the repairs have now seen: to the latest stamp when
// every post stamped since `start` carries the stamp of the repairs' own write, else (another
// writer came in between) to `start`, leaving those posts for the next start.
void advance_mark(archive::Connection& db, std::int64_t start, const OwnStamps& own) {
  archive::Transaction tx(db);
  std::int64_t mark = archive::change_stamp(db).value_or(start);
  archive::Statement select = db.prepare("SELECT post_id, seq FROM post_changes WHERE seq > ?");
  select.bind(1, start);
  while (select.step()) {
    const auto found = own.find(select.text(0));
    if (found == own.end() || found->second != select.integer(1)) {
      mark = start;
      break;
    }
  }
  select.reset();
  archive::set_change_mark(db, kRepairsMark, mark);
  tx.commit();
}

// Joins a thread when it goes out of scope, unless it was joined already.
class Joined {
 public:
  explicit Joined(std::thread& thread) : thread_(thread) {}
  ~Joined() {
    if (thread_.joinable()) thread_.join();
  }
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;

 private:
  std::thread& thread_;
};

// Fulfils a promise when it goes out of scope, unless it was fulfilled already.
class Fulfilled {
 public:
  explicit Fulfilled(std::promise<void>& promise) : promise_(promise) {}
  ~Fulfilled() {
    try {
      promise_.set_value();
    } catch (const std::future_error&) {
      // Fulfilled on the way that succeeded.
    }
  }
  Fulfilled(const Fulfilled&) = delete;
  Fulfilled& operator=(const Fulfilled&) = delete;

 private:
  std::promise<void>& promise_;
};

}  // namespace

std::int64_t normalize_social(archive::Archive& archive) {
  return normalize_social(archive, Scope{}, nullptr);
}

std::int64_t quarantine_non_moods(archive::Archive& archive) {
  return quarantine_non_moods(archive, Scope{}, nullptr);
}

void startup_repairs(const std::filesystem::path& account) {
  // Creates the database or brings its schema up to date before anything reads it.
  archive::Archive(account).close();

  std::optional<archive::CollectionLock> lock;
  try {
    lock.emplace(account);
  } catch (const archive::CollectionBusy&) {
    return;  // a collection in another window or process: the repairs wait for the next start
  }
  archive::Archive archive(account);  // closed by its destructor on every way out
  // Readers starting cold read each post's stored listing instead of its records. Storing them
  // reads the whole archive after a collection, as a first repair does: the two run side by side,
  // each on its own connection. A listing read before a repair wrote its post is not stored (its
  // post was stamped since), and the second store below reads those few posts again.
  // Its write waits until the repairs have written: the listings' transaction grows with the
  // archive and must not hold a repair's past its busy time-out.
  std::promise<void> repaired;
  std::shared_future<void> written = repaired.get_future().share();
  std::exception_ptr listing_failure;
  std::thread lister([&listing_failure, written, file = archive.root / archive::kArchiveFile] {
    try {
      archive::Connection db(file, archive::Access::ReadWrite, archive::kArchiveBusyTimeout);
      read::store_listings(db, [&written] { written.wait(); });
    } catch (...) {
      listing_failure = std::current_exception();
    }
  });
  // Joined on every way out, a failed repair's included, once let go on to its write.
  const Joined joined(lister);
  const Fulfilled let_go(repaired);
  // Only the posts written since the last start can need a repair: every other one was checked
  // then and has not changed since (any write stamps it, whichever program writes).
  const auto [scope, start] = repairs_scope(archive.db);
  OwnStamps own;
  normalize_social(archive, scope, &own);
  quarantine_non_moods(archive, scope, &own);
  if (start) advance_mark(archive.db, *start, own);
  repaired.set_value();
  lister.join();
  if (listing_failure) std::rethrow_exception(listing_failure);
  read::store_listings(archive.db);
  archive.close();
}

}  // namespace velmora::collect
