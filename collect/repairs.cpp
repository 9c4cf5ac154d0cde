#include "collect/repairs.h"

#include <optional>
#include <string>
#include <string_view>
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

std::int64_t normalize_social(archive::Archive& archive) {
  std::vector<std::pair<std::int64_t, std::string>> queued;
  {
    archive::Statement rows = archive.db.prepare("SELECT id, payload FROM evidence ORDER BY id");
    while (rows.step()) {
      const std::string_view payload = rows.text_view(1);
      const SocialMembers members = social_members(payload);
      if (members.evidence_html.empty()) continue;
      if (!members.social_version.empty() &&
          core::decode_member(members.social_version) == Json(2)) {
        continue;
      }
      const std::string markup = markup_of(members.evidence_html);
      if (markup.empty()) continue;
      const std::shared_ptr<const Json> social = records::history_social(markup);
      Json record = core::parse_json(payload);
      // operator[] keeps an existing member in its place and appends a new one.
      for (const char* key : {"likes", "comments", "social_version"}) record[key] = social->at(key);
      queued.emplace_back(rows.integer(0), core::dump_line(record));
    }
  }
  if (queued.empty()) return 0;

  archive::Transaction tx(archive.db);
  archive::Statement update = archive.db.prepare("UPDATE evidence SET payload = ? WHERE id = ?");
  for (const auto& [id, payload] : queued) {
    update.reset();
    update.bind_all(payload, id).run();
  }
  tx.commit();
  return static_cast<std::int64_t>(queued.size());
}

std::int64_t quarantine_non_moods(archive::Archive& archive) {
  archive::Connection& db = archive.db;
  // The table is created inside the transaction too, so that a failure leaves no trace at all.
  archive::Transaction tx(db);
  db.exec(
      "CREATE TABLE IF NOT EXISTS quarantined_history ("
      "post_id TEXT PRIMARY KEY, payload TEXT NOT NULL, reason TEXT NOT NULL)");
  const Json posts =
      db.rows("SELECT DISTINCT post_id FROM evidence WHERE source = ?", kDeepHistory);

  archive::Statement other_sources =
      db.prepare("SELECT 1 FROM evidence WHERE post_id = ? AND source <> ? LIMIT 1");
  archive::Statement cards =
      db.prepare("SELECT source, payload FROM evidence WHERE post_id = ? ORDER BY id");
  std::int64_t removed = 0;
  for (const Json& entry : posts) {
    const Json& post_id = entry.at("post_id");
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
    ++removed;
  }
  tx.commit();
  return removed;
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
  normalize_social(archive);
  quarantine_non_moods(archive);
  // Readers starting cold then read each post's stored listing instead of its records.
  read::store_listings(archive.db);
  archive.close();
}

}  // namespace velmora::collect
