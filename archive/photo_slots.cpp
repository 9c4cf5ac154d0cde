/*
 * Reconciles a post's rows in `media` with the photos seen for it. merge() first looks in
 * `evidence` for a visible list; if there is one, its order fixes the slots, otherwise the
 * record's photos are matched to existing slots by shared URLs. Both ways yield a work list of
 * positions and candidates, and one loop then inserts or updates the rows. A row is copied to
 * `media_revisions` through backup() before it is reset or deleted.
 */
#include "archive/photo_slots.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "core/crypto.h"
#include "media/parsing.h"
#include "media/quality.h"

namespace velmora::archive {
namespace {

using Urls = std::vector<std::string>;

// `list` with later repetitions of a text dropped.
Json deduplicated(const Json& list) {
  // The first occurrence keeps its place, so ["a", "b", "a"] becomes ["a", "b"]. Strings are
  // looked up in a set; other values are compared with everything kept so far.
  Json out = Json::array();
  std::set<std::string> seen;
  std::vector<const Json*> others;
  for (const Json& value : list) {
    if (value.is_string()) {
      if (seen.insert(value.get<std::string>()).second) out.push_back(value);
    } else if (std::find(out.begin(), out.end(), value) == out.end()) {
      out.push_back(value);
    }
  }
  return out;
}

Json concatenated(const Json& first, const Json& second) {
  Json out = first;
  for (const Json& value : second) out.push_back(value);
  return deduplicated(out);
}

// The elements that are acceptable URLs, as accepted, without repetitions.
Json accepted_urls(const Json& photo) {
  Json out = Json::array();
  for (const Json& value : core::as_list(photo)) {
    if (auto url = media::http_url(value)) out.push_back(std::move(*url));
  }
  return deduplicated(out);
}

bool shares_url(const std::set<std::string>& a, const std::set<std::string>& b) {
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  return std::any_of(small.begin(), small.end(),
                     [&](const auto& url) { return large.contains(url); });
}

// The canonical photo list: the newest visible evidence whose `photos` is a non-empty list.
std::optional<Json> canonical_photos(Connection& db, std::string_view post_id) {
  Statement statement = db.prepare(
      "SELECT payload FROM evidence WHERE post_id = ? AND source = 'visible' ORDER BY id DESC");
  statement.bind_all(post_id);
  while (statement.step()) {
    const Json payload = core::parse_json(statement.text(0));
    const Json* photos = payload.is_object() ? core::member(payload, "photos") : nullptr;
    // A newer list that is missing or empty is passed over, so it cannot displace an older usable
    // one.
    if (photos && photos->is_array() && !photos->empty()) return *photos;
  }
  return std::nullopt;
}

struct PoolEntry {
  std::int64_t position;
  Json list;
};

std::vector<PoolEntry> pooled_work(const std::map<std::int64_t, Json>& snapshot,
                                   const Json& record) {
  std::vector<PoolEntry> pool;
  for (const auto& [position, row] : snapshot) {
    pool.push_back({position, core::parse_json(row["candidates"].get<std::string>())});
  }
  const Json* photos = core::member(record, "photos");
  if (photos == nullptr) return pool;
  for (const Json& photo : core::as_list(*photos)) {
    // A photo without any URL could not be matched to a slot later and would get a new one on
    // every merge, so it is skipped.
    const std::set<std::string> incoming = identity(photo);
    if (incoming.empty()) continue;
    // Identities are worked out afresh for each photo, since an earlier photo of the same record
    // may have added URLs or a new entry.
    auto target = std::find_if(pool.begin(), pool.end(), [&](const PoolEntry& entry) {
      return shares_url(identity(entry.list), incoming);
    });
    if (target == pool.end()) {
      std::int64_t next = 0;
      // One past the highest position, leaving gaps alone: with slots 0 and 2 the new one is 3,
      // and an empty pool starts at 0.
      for (const PoolEntry& entry : pool) next = std::max(next, entry.position + 1);
      pool.push_back({next, Json::array()});
      target = std::prev(pool.end());
    }
    target->list = concatenated(target->list, core::as_list(photo));
  }
  return pool;
}

// The id, position and candidates stay; the row loses its file details and check results and goes
// back to pending, so profiles() no longer counts it as saved.
void reset_slot(Connection& db, const std::string& id) {
  db.run(
      "UPDATE media SET state = 'pending', local_path = NULL, sha256 = NULL, error = NULL, "
      "width = NULL, height = NULL, byte_size = NULL, quality_checked = NULL, "
      "failure_reasons = NULL WHERE id = ?",
      id);
}

}  // namespace

std::set<std::string> identity(const Json& values) {
  const std::vector<std::string> expanded = media::candidates(values);
  return {expanded.begin(), expanded.end()};
}

void backup(Connection& db, const Json& row, std::string_view reason) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS media_revisions ("
      "id INTEGER PRIMARY KEY, media_id TEXT NOT NULL, reason TEXT NOT NULL, payload TEXT NOT "
      "NULL)");
  db.run("INSERT INTO media_revisions (media_id, reason, payload) VALUES (?, ?, ?)", row["id"],
         reason, core::dump_line(row));
}

void merge(Connection& db, std::string_view post_id, const Json& record) {
  // When this finds a list, `record` is not read at all, so a new visible list counts only if its
  // evidence row is already in the database.
  const std::optional<Json> canonical = canonical_photos(db, post_id);

  std::map<std::int64_t, Json> snapshot;
  for (Json& row : db.rows("SELECT * FROM media WHERE post_id = ? ORDER BY position", post_id)) {
    const std::int64_t position = row["position"].get<std::int64_t>();
    snapshot.emplace(position, std::move(row));
  }

  std::vector<PoolEntry> work;
  if (canonical) {
    std::int64_t position = 0;
    // Each photo takes a position, even one with no accepted URL, so the photos after it keep
    // their numbers.
    for (const Json& photo : *canonical) work.push_back({position++, photo});
  } else {
    work = pooled_work(snapshot, record);
  }

  for (const PoolEntry& entry : work) {
    const Json fresh = accepted_urls(entry.list);
    const auto existing = snapshot.find(entry.position);
    if (existing == snapshot.end()) {
      db.run("INSERT INTO media (id, post_id, position, candidates) VALUES (?, ?, ?, ?)",
             core::uuid4_hex(), post_id, entry.position, core::dump_ascii(fresh));
      continue;
    }
    const Json& row = existing->second;
    const Json previous = core::parse_json(row["candidates"].get<std::string>());
    Json final_list;
    if (canonical) {
      const std::set<std::string> wanted = identity(fresh);
      Json safe = Json::array();
      for (const Json& element : previous) {
        if (shares_url(identity(Json::array({element})), wanted)) safe.push_back(element);
      }
      // Example: slot candidates [A, B] with unrelated URLs and a visible photo [A] leave only A.
      // A file already stored may have come from B, so the row is set aside and the slot returned
      // to pending; without a file, B is simply dropped.
      const bool has_file = row["local_path"].is_string() && !row["local_path"].empty();
      if (has_file && safe.size() != previous.size()) {
        backup(db, row, kMixedOrShifted);
        reset_slot(db, row["id"].get<std::string>());
      }
      final_list = concatenated(fresh, safe);
    } else {
      final_list = concatenated(previous, fresh);
    }
    if (final_list != previous) {
      db.run("UPDATE media SET candidates = ? WHERE id = ?", core::dump_ascii(final_list),
             row["id"]);
    }
  }

  if (canonical) {
    const auto count = static_cast<std::int64_t>(canonical->size());
    // With three visible photos the valid positions are 0 to 2, so lower_bound(3) starts at the
    // first surplus row.
    for (auto it = snapshot.lower_bound(count); it != snapshot.end(); ++it) {
      backup(db, it->second, kPartialPreviewExtra);
      db.run("DELETE FROM media WHERE id = ?", it->second["id"]);
    }
  }
}

}  // namespace velmora::archive
