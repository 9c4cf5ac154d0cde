// Proves one account's archive whole: the database's own integrity check, every saved photo's file
// (there, inside the account folder, the recorded bytes, a picture that decodes) and the files that
// no row names (orphans under media/, leftover part files, stale thumbnails). On request it sets
// damaged photos back to pending, so that the next collection fetches them again; it deletes
// nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace velmora::collect {

// The revision reason of a saved slot that `verify_archive` set back to pending.
inline constexpr std::string_view kDamagedFileReason = "verify_damaged_file";

enum class Fix { No, Yes };

// A saved photo whose file does not hold up. `problem` is one of "no_file_recorded" (no
// local_path or sha256), "outside_account" (the path leads out of the account folder), "missing"
// (no regular file there), "unreadable", "altered" (the bytes no longer match sha256) and
// "undecodable" (the recorded bytes are no picture the image check accepts).
struct DamagedPhoto {
  std::string media_id;
  core::Json local_path;  // text or null, as stored
  std::string problem;
};

struct VerifyReport {
  std::vector<std::string> integrity;  // PRAGMA integrity_check's lines: {"ok"} when whole
  std::int64_t saved_photos = 0;       // saved slots checked
  std::vector<DamagedPhoto> damaged;   // in table order
  // Paths relative to the account folder ("media/…"), sorted. Orphans are files under media/ that
  // neither a slot nor a set-aside copy of one (media_revisions, quarantined_history) names.
  std::vector<std::string> orphan_files;
  std::vector<std::string> part_files;        // ".part" under media/, ".thumb-" under thumbnails/
  std::vector<std::string> stale_thumbnails;  // thumbnails of no saved slot's digest
  std::vector<std::string> reset;             // slots set back to pending, with Fix::Yes

  // Nothing lost or damaged: the integrity check passed and every saved photo holds up.
  bool whole() const { return integrity == std::vector<std::string>{"ok"} && damaged.empty(); }
  // Whole, and no file lies around that nothing names.
  bool tidy() const {
    return whole() && orphan_files.empty() && part_files.empty() && stale_thumbnails.empty();
  }
  // {"whole", "tidy", "integrity", "saved_photos", "damaged_photos" [{"media_id", "local_path",
  // "problem"}], "orphan_files", "part_files", "stale_thumbnails", "reset_to_pending"}.
  core::Json to_json() const;
};

// Told after each batch of saved photos is checked: how many are checked, of how many.
using VerifyProgress = std::function<void(std::int64_t checked, std::int64_t total)>;

// Checks the archive in account folder `account` (which must hold one) under its collection lock:
// CollectionBusy while a collection, back-fill or repair holds it. Without a fix the database is
// only read, and a read-only account folder is fine. With Fix::Yes (archive::ReadOnlyFolder on a
// read-only folder) the schema is brought up to date and every damaged saved slot is first
// copied into media_revisions (reason kDamagedFileReason), then reset to "pending" with its file
// columns cleared, all in one transaction; no file is touched. DatabaseError when the archive
// cannot be read; std::filesystem::filesystem_error when a folder cannot be listed. The saved
// photos are read in table order a batch at a time and checked on a thread per core (at most 16);
// `progress`, when given, is called on the caller's thread.
VerifyReport verify_archive(const std::filesystem::path& account, Fix fix = Fix::No,
                            const VerifyProgress& progress = {});

}  // namespace velmora::collect
