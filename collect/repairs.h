// The repairs that bring an archive written by an earlier version up to the current readers at
// start-up: history likes and comments re-read from their card markup, and deep-history posts that
// were not moods set aside in quarantined_history with a full copy of every removed row.
#pragma once

#include <cstdint>
#include <filesystem>

#include "archive/storage.h"

namespace velmora::collect {

inline constexpr std::string_view kQuarantineReason = "non_mood_activity";

// Rewrites every evidence payload that holds a non-empty `evidence_html` and whose
// `social_version` is not 2: its `likes`, `comments` and `social_version` become those of
// records::history_social on that markup (members already present keep their place, new ones
// go last). All rewrites are one transaction; gives how many rows were rewritten (0 on a second
// pass). The caller holds the account's collection lock. A stored payload that is not a JSON
// object fails with ValueError, and any error leaves the archive unchanged.
std::int64_t normalize_social(archive::Archive& archive);

// Creates quarantined_history when missing, then removes every post whose evidence is all
// "deep-history" cards that records::non_mood judges another application's activity: its
// evidence, its photo slots and its row, each copied first into one quarantined_history row
// {"post", "evidence", "media"} with the reason "non_mood_activity" (an existing row for that
// post stays as it was). Saved photo files stay on disk. One transaction; gives how many posts
// were removed. The caller holds the account's collection lock; any error leaves the archive
// unchanged.
std::int64_t quarantine_non_moods(archive::Archive& archive);

// The start-up repairs of one account folder, for the controller and the terminal collection:
// opens and closes its Archive once (creating or upgrading the schema), then under the account's
// collection lock runs normalize_social and quarantine_non_moods on a fresh Archive, closed on
// every way out, and stores the listings (read::store_listings, on a second connection beside
// the repairs). The repairs read only the posts stamped since the mark the last start left in
// change_marks, which gives what a pass over every row gives; without a mark they make that pass.
// Does nothing more when the lock is held elsewhere (CollectionBusy is not passed on); every
// other failure propagates.
void startup_repairs(const std::filesystem::path& account);

}  // namespace velmora::collect
