#include "collect/verify.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "archive/locking.h"
#include "archive/photo_slots.h"
#include "archive/sqlite.h"
#include "archive/storage.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/files.h"
#include "media/image_check.h"
#include "media/thumbnails.h"

namespace velmora::collect {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr std::chrono::milliseconds kReadBusy{2000};

std::optional<std::string> text_member(const Json& row, const char* column) {
  const Json& value = core::member_or_null(row, column);
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// What is wrong with a saved slot's file, judged as the download judges a stored file (so that a
// slot reported here is one the next download would fetch again); empty when it holds up.
std::string problem_of(const fs::path& root, const Json& row) {
  const std::optional<std::string> local_path = text_member(row, "local_path");
  const std::optional<std::string> digest = text_member(row, "sha256");
  if (!local_path || local_path->empty() || !digest) return "no_file_recorded";
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(root / *local_path, error);
  if (error) return "missing";
  const fs::path inside = resolved.lexically_relative(root);
  if (inside.empty() || inside == "." || *inside.begin() == "..") return "outside_account";
  if (!fs::is_regular_file(resolved, error)) return "missing";
  std::string bytes;
  try {
    bytes = core::read_file(resolved);
  } catch (const core::IOError&) {
    return "unreadable";
  }
  if (core::sha256_hex(bytes) != *digest) return "altered";
  try {
    media::check_image(bytes);
  } catch (const core::ValueError&) {
    return "undecodable";
  } catch (const media::ImageDecodeError&) {
    return "undecodable";
  }
  return "";
}

bool has_table(archive::Connection& db, std::string_view name) {
  return db.row("SELECT 1 AS present FROM sqlite_master WHERE type = 'table' AND name = ?", name)
      .has_value();
}

// The stored payloads of `sql` (one text column) parsed; a payload that is no JSON is skipped.
std::vector<Json> payloads(archive::Connection& db, std::string_view sql) {
  std::vector<Json> out;
  archive::Statement select = db.prepare(sql);
  while (select.step()) {
    try {
      out.push_back(core::parse_json(select.text_view(0)));
    } catch (const core::ValueError&) {
    }
  }
  return out;
}

void add_name(std::set<std::string>& names, const Json& row) {
  if (!row.is_object()) return;
  if (const std::optional<std::string> path = text_member(row, "local_path")) {
    names.insert(fs::path(*path).lexically_normal().generic_string());
  }
}

// Every file name that a row still names, relative to the account folder: the slots' and those of
// the copies that photo merging and the repairs set aside (their files stay on purpose).
std::set<std::string> named_files(archive::Connection& db) {
  std::set<std::string> names;
  for (const Json& row : db.rows("SELECT local_path FROM media WHERE local_path IS NOT NULL")) {
    add_name(names, row);
  }
  if (has_table(db, "media_revisions")) {
    for (const Json& payload : payloads(db, "SELECT payload FROM media_revisions")) {
      add_name(names, payload);
    }
  }
  if (has_table(db, "quarantined_history")) {
    for (const Json& payload : payloads(db, "SELECT payload FROM quarantined_history")) {
      if (!payload.is_object() || !payload.contains("media") || !payload["media"].is_array()) {
        continue;
      }
      for (const Json& row : payload["media"]) add_name(names, row);
    }
  }
  return names;
}

// Files under media/ (at any depth, symbolic links not followed) that no row names, and the part
// files that an interrupted download left.
void scan_media(const fs::path& root, const std::set<std::string>& named, VerifyReport& report) {
  const fs::path folder = root / "media";
  std::error_code error;
  if (!fs::is_directory(folder, error)) return;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_directory() && !entry.is_symlink()) continue;
    const std::string relative = entry.path().lexically_relative(root).generic_string();
    if (entry.path().filename().string().ends_with(".part")) {
      report.part_files.push_back(relative);
    } else if (!named.contains(relative)) {
      report.orphan_files.push_back(relative);
    }
  }
}

// Thumbnails whose photo digest no saved slot holds, and the temporary files of unfinished ones.
void scan_thumbnails(const fs::path& root, const std::set<std::string>& digests,
                     VerifyReport& report) {
  const fs::path folder = root / "thumbnails";
  std::error_code error;
  if (!fs::is_directory(folder, error)) return;
  std::set<std::string> current;
  for (const std::string& digest : digests) current.insert(media::thumbnail_name(digest));
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::string relative = "thumbnails/" + name;
    if (name.starts_with(".thumb-")) {
      report.part_files.push_back(relative);
    } else if (!current.contains(name)) {
      report.stale_thumbnails.push_back(relative);
    }
  }
}

// Sets the damaged slots back to pending in one transaction, each copied aside first.
void reset_damaged(archive::Connection& db, const std::vector<Json>& rows, VerifyReport& report) {
  archive::Transaction transaction(db);
  for (const Json& row : rows) {
    archive::backup(db, row, kDamagedFileReason);
    db.run(
        "UPDATE media SET state = 'pending', local_path = NULL, sha256 = NULL, error = NULL, "
        "width = NULL, height = NULL, byte_size = NULL, quality_checked = NULL, "
        "failure_reasons = NULL WHERE id = ?",
        row.at("id"));
    report.reset.push_back(row.at("id").get<std::string>());
  }
  transaction.commit();
}

}  // namespace

Json VerifyReport::to_json() const {
  Json damaged_photos = Json::array();
  for (const DamagedPhoto& photo : damaged) {
    Json item = core::object_with_room(3);
    item["media_id"] = photo.media_id;
    item["local_path"] = photo.local_path;
    item["problem"] = photo.problem;
    damaged_photos.push_back(std::move(item));
  }
  Json out = core::object_with_room(9);
  out["whole"] = whole();
  out["tidy"] = tidy();
  out["integrity"] = integrity;
  out["saved_photos"] = saved_photos;
  out["damaged_photos"] = std::move(damaged_photos);
  out["orphan_files"] = orphan_files;
  out["part_files"] = part_files;
  out["stale_thumbnails"] = stale_thumbnails;
  out["reset_to_pending"] = reset;
  return out;
}

VerifyReport verify_archive(const fs::path& account, Fix fix) {
  // A collection writes files before the rows that name them: checked beside one, its new photos
  // would look like orphans.
  // Without a fix nothing is written: a read-only archive (a read-only mount) is checked as it is.
  archive::CollectionLock lock(account,
                               fix == Fix::Yes ? archive::LockUse::Write : archive::LockUse::Read);
  const fs::path root = fs::canonical(account);
  std::optional<archive::Archive> writable;
  std::optional<archive::Connection> readable;
  if (fix == Fix::Yes) {
    writable.emplace(root);
  } else {
    readable.emplace(root / archive::kArchiveFile, archive::Access::ReadOnly, kReadBusy);
  }
  archive::Connection& db = writable ? writable->db : *readable;

  VerifyReport report;
  std::vector<Json> damaged_rows;
  {
    archive::ReadTransaction read(db);
    for (const Json& row : db.rows("PRAGMA integrity_check")) {
      report.integrity.push_back(core::text_of(row.begin().value()));
    }
    std::set<std::string> digests;
    for (Json& row : db.rows("SELECT * FROM media WHERE state = 'saved' ORDER BY rowid")) {
      ++report.saved_photos;
      if (const std::optional<std::string> digest = text_member(row, "sha256")) {
        digests.insert(*digest);
      }
      std::string problem = problem_of(root, row);
      if (problem.empty()) continue;
      report.damaged.push_back(
          DamagedPhoto{row.at("id").get<std::string>(), row.at("local_path"), std::move(problem)});
      damaged_rows.push_back(std::move(row));
    }
    scan_media(root, named_files(db), report);
    scan_thumbnails(root, digests, report);
  }
  std::sort(report.orphan_files.begin(), report.orphan_files.end());
  std::sort(report.part_files.begin(), report.part_files.end());
  std::sort(report.stale_thumbnails.begin(), report.stale_thumbnails.end());

  if (fix == Fix::Yes && !damaged_rows.empty()) reset_damaged(db, damaged_rows, report);
  return report;
}

}  // namespace velmora::collect
