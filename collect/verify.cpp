#include "collect/verify.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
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
// Saved rows read and checked at a time: enough to keep every checker busy while the next batch
// is read, few enough that memory does not grow with the archive.
constexpr std::size_t kBatch = 1024;

std::optional<std::string> text_member(const Json& row, const char* column) {
  const Json& value = core::member_or_null(row, column);
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// A saved row as the walk reads it; `problem` is filled by a checking thread.
struct Slot {
  std::int64_t rowid = 0;
  std::string id;
  Json local_path;  // text or null, as stored
  std::optional<std::string> digest;
  std::string problem;
};

// What is wrong with a saved slot's file, judged as the download judges a stored file (so that a
// slot reported here is one the next download would fetch again); empty when it holds up.
std::string problem_of(const fs::path& root, const Slot& slot) {
  if (!slot.local_path.is_string() || !slot.digest) return "no_file_recorded";
  const std::string& local_path = slot.local_path.get_ref<const std::string&>();
  if (local_path.empty()) return "no_file_recorded";
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(root / local_path, error);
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
  if (core::sha256_hex(bytes) != *slot.digest) return "altered";
  try {
    media::check_image(bytes);
  } catch (const core::ValueError&) {
    return "undecodable";
  } catch (const media::ImageDecodeError&) {
    return "undecodable";
  }
  return "";
}

// Checks the files of one batch of slots at a time on its own threads (one per core, at most
// kMaxCheckers: past that, the GIFs that libvips decodes wait on its locks), while the caller reads
// the next batch from the archive. Reading, hashing and decoding a photo touch nothing shared, so
// the threads only share the batch's next index.
class Checkers {
 public:
  explicit Checkers(fs::path root) : root_(std::move(root)) {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    const unsigned count = std::min(cores, kMaxCheckers);
    threads_.reserve(count);
    for (unsigned n = 0; n < count; ++n) threads_.emplace_back([this] { work(); });
  }
  ~Checkers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    handed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  Checkers(const Checkers&) = delete;
  Checkers& operator=(const Checkers&) = delete;

  // Starts checking `batch` (not empty), which the caller leaves alone until wait() returns.
  void start(std::vector<Slot>& batch) {
    {
      std::lock_guard lock(mutex_);
      batch_ = &batch;
      next_ = 0;
      finished_ = 0;
      ++round_;
    }
    handed_.notify_all();
  }
  // Waits until every slot of the batch that start() handed over has its problem filled; what a
  // check threw (no memory, libvips that cannot start) is thrown here.
  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return batch_ == nullptr; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  static constexpr unsigned kMaxCheckers = 16;

  void work() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    while (true) {
      handed_.wait(lock, [&] { return stopping_ || (batch_ != nullptr && round_ != seen); });
      if (stopping_) return;
      seen = round_;
      std::vector<Slot>& batch = *batch_;
      while (next_ < batch.size()) {
        Slot& slot = batch[next_++];
        lock.unlock();
        std::exception_ptr failure;
        try {
          slot.problem = problem_of(root_, slot);
        } catch (...) {
          failure = std::current_exception();
        }
        lock.lock();
        if (failure && !failure_) failure_ = failure;
        if (++finished_ == batch.size()) {
          batch_ = nullptr;
          done_.notify_all();
        }
      }
    }
  }

  const fs::path root_;
  std::mutex mutex_;
  std::condition_variable handed_;
  std::condition_variable done_;
  std::vector<Slot>* batch_ = nullptr;  // guarded by mutex_, as are the members below
  std::size_t next_ = 0;
  std::size_t finished_ = 0;
  std::uint64_t round_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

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

void add_name(std::vector<std::string>& names, const Json& row) {
  if (!row.is_object()) return;
  if (const std::optional<std::string> path = text_member(row, "local_path")) {
    names.push_back(fs::path(*path).lexically_normal().generic_string());
  }
}

// Every file name that a row still names, relative to the account folder, sorted: the slots' and
// those of the copies that photo merging and the repairs set aside (their files stay on purpose).
// Read row by row, as names only: a lifetime archive has a few hundred thousand.
std::vector<std::string> named_files(archive::Connection& db) {
  std::vector<std::string> names;
  archive::Statement select =
      db.prepare("SELECT local_path FROM media WHERE typeof(local_path) IN ('text', 'blob')");
  while (select.step()) {
    names.push_back(fs::path(select.text_view(0)).lexically_normal().generic_string());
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
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool contains(const std::vector<std::string>& sorted, const std::string& name) {
  return std::binary_search(sorted.begin(), sorted.end(), name);
}

// Files under media/ (at any depth, symbolic links not followed) that no row names, and the part
// files that an interrupted download left.
void scan_media(const fs::path& root, const std::vector<std::string>& named, VerifyReport& report) {
  const fs::path folder = root / "media";
  std::error_code error;
  if (!fs::is_directory(folder, error)) return;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_directory() && !entry.is_symlink()) continue;
    const std::string relative = entry.path().lexically_relative(root).generic_string();
    if (entry.path().filename().string().ends_with(".part")) {
      report.part_files.push_back(relative);
    } else if (!contains(named, relative)) {
      report.orphan_files.push_back(relative);
    }
  }
}

// Thumbnails whose photo digest no saved slot holds (`current`: the names of those that one
// holds, sorted), and the temporary files of unfinished ones.
void scan_thumbnails(const fs::path& root, const std::vector<std::string>& current,
                     VerifyReport& report) {
  const fs::path folder = root / "thumbnails";
  std::error_code error;
  if (!fs::is_directory(folder, error)) return;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::string relative = "thumbnails/" + name;
    if (name.starts_with(".thumb-")) {
      report.part_files.push_back(relative);
    } else if (!contains(current, name)) {
      report.stale_thumbnails.push_back(relative);
    }
  }
}

// Sets the damaged slots (by rowid, in table order) back to pending in one transaction, each
// copied aside first. The collection lock, held for writing, kept the rows as the walk saw them.
void reset_damaged(archive::Connection& db, const std::vector<std::int64_t>& rowids,
                   VerifyReport& report) {
  archive::Transaction transaction(db);
  for (const std::int64_t rowid : rowids) {
    const std::optional<Json> row = db.row("SELECT * FROM media WHERE rowid = ?", rowid);
    if (!row) continue;
    archive::backup(db, *row, kDamagedFileReason);
    db.run(
        "UPDATE media SET state = 'pending', local_path = NULL, sha256 = NULL, error = NULL, "
        "width = NULL, height = NULL, byte_size = NULL, quality_checked = NULL, "
        "failure_reasons = NULL WHERE id = ?",
        row->at("id"));
    report.reset.push_back(row->at("id").get<std::string>());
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

VerifyReport verify_archive(const fs::path& account, Fix fix, const VerifyProgress& progress) {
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

  // The database's own check reads every page on one thread: it runs beside the photos, on a
  // connection of its own.
  std::future<std::vector<std::string>> integrity = std::async(std::launch::async, [&root] {
    archive::Connection own(root / archive::kArchiveFile, archive::Access::ReadOnly, kReadBusy);
    std::vector<std::string> lines;
    archive::Statement check = own.prepare("PRAGMA integrity_check");
    while (check.step()) lines.push_back(check.text(0));
    return lines;
  });

  VerifyReport report;
  std::vector<std::int64_t> damaged_rowids;
  std::vector<std::string> thumbnails;  // the names of the saved slots' thumbnails
  {
    archive::ReadTransaction read(db);
    const std::int64_t total = db.row("SELECT COUNT(*) AS n FROM media WHERE state = 'saved'")
                                   ->at("n")
                                   .get<std::int64_t>();
    // In rowid order, a batch at a time: the next batch is read while the checkers work through
    // the one before, and only the two are held.
    archive::Statement select = db.prepare(
        "SELECT rowid, id, local_path, sha256 FROM media WHERE state = 'saved' AND rowid > ? "
        "ORDER BY rowid LIMIT ?");
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    auto next_batch = [&](std::vector<Slot>& batch) {
      batch.clear();
      select.reset();
      select.bind(1, after).bind(2, static_cast<std::int64_t>(kBatch));
      while (select.step()) {
        Json row = select.row_object();
        Slot slot;
        slot.rowid = row.at("rowid").get<std::int64_t>();
        slot.id = core::text_of(row.at("id"));
        slot.local_path = std::move(row.at("local_path"));
        slot.digest = text_member(row, "sha256");
        if (slot.digest) thumbnails.push_back(media::thumbnail_name(*slot.digest));
        after = slot.rowid;
        batch.push_back(std::move(slot));
      }
    };
    Checkers checkers(root);
    std::vector<Slot> checking;
    std::vector<Slot> reading;
    next_batch(checking);
    while (!checking.empty()) {
      checkers.start(checking);
      next_batch(reading);
      checkers.wait();
      for (Slot& slot : checking) {
        if (slot.problem.empty()) continue;
        report.damaged.push_back(
            DamagedPhoto{slot.id, std::move(slot.local_path), std::move(slot.problem)});
        damaged_rowids.push_back(slot.rowid);
      }
      report.saved_photos += static_cast<std::int64_t>(checking.size());
      if (progress) progress(report.saved_photos, total);
      std::swap(checking, reading);
    }
    std::sort(thumbnails.begin(), thumbnails.end());
    thumbnails.erase(std::unique(thumbnails.begin(), thumbnails.end()), thumbnails.end());
    scan_media(root, named_files(db), report);
    scan_thumbnails(root, thumbnails, report);
  }
  // When anything above throws, the future's destructor waits for the check's thread, which
  // refers to `root`.
  report.integrity = integrity.get();
  std::sort(report.orphan_files.begin(), report.orphan_files.end());
  std::sort(report.part_files.begin(), report.part_files.end());
  std::sort(report.stale_thumbnails.begin(), report.stale_thumbnails.end());

  if (fix == Fix::Yes && !damaged_rowids.empty()) reset_damaged(db, damaged_rowids, report);
  return report;
}

}  // namespace velmora::collect
