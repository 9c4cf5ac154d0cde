#include "export/exporting.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>     // renameat2
#include <stdlib.h>    // mkdtemp
#include <sys/file.h>  // flock
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "export/viewer.h"
#include "media/emoji.h"
#include "media/image_check.h"
#include "media/parsing.h"
#include "read/richtext.h"
#include "read/stored_listings.h"
#include "read/timeline.h"
#include "records/activities.h"

namespace velmora::exporting {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr std::string_view kStagingPrefix = ".qzone-export-";

WriteHook& write_hook() {
  static WriteHook hook;
  return hook;
}

// ---- Paths ----

// A leading "~" or "~user" as the shell expands it; any other path unchanged.
fs::path expand_user(const fs::path& path) {
  const std::string text = path.string();
  if (text.empty() || text[0] != '~') return path;
  const std::size_t slash = text.find('/');
  const std::string user =
      text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
      home = env;
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr) {
      home = entry->pw_dir;
    }
  } else if (const passwd* entry = ::getpwnam(user.c_str()); entry != nullptr) {
    home = entry->pw_dir;
  }
  if (home.empty()) return path;  // no such user: the path stays as written, like the shell
  return slash == std::string::npos ? fs::path(home) : fs::path(home) / text.substr(slash + 1);
}

// The absolute path with every symbolic link resolved, dangling ones included, and "." and ".."
// taken as they come (a link first, then its parent): what realpath(3) gives, except that missing
// components are kept. Python's Path.resolve() does the same. Fails with IOError on a loop.
// `base` must be resolved already and `path` relative to it: then only the components of `path`
// are examined.
fs::path resolved(const fs::path& base, const fs::path& path) {
  constexpr int kMaxLinks = 40;
  std::vector<fs::path> pending(path.begin(), path.end());  // the next component last
  std::reverse(pending.begin(), pending.end());
  fs::path out = base;
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out = out.parent_path();
      continue;
    }
    fs::path next = out / part;
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(next, error))) {
      out = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) throw core::IOError("too many symbolic links in " + path.string());
    const fs::path target = fs::read_symlink(next);
    if (target.is_absolute()) out = target.root_path();
    const fs::path inner = target.relative_path();
    std::vector<fs::path> parts(inner.begin(), inner.end());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  }
  return out;
}

fs::path resolved(const fs::path& path) {
  const fs::path absolute = fs::absolute(path);
  return resolved(absolute.root_path(), absolute.relative_path());
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  const auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// ---- Files ----

// The failure to write `path` after errno `error`: a full disk (or a used-up quota) is said as
// such, with the file, since that is what the user can act on.
[[noreturn]] void cannot_write(const fs::path& path, int error) {
  if (error == ENOSPC || error == EDQUOT) {
    throw core::DiskFull("磁盘空间不足，无法写入 " + path.string());
  }
  throw core::IOError("cannot write " + path.string());
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) cannot_write(path, errno);
    if (put == 0) cannot_write(path, ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

// A file written piece by piece as the export goes, through the write hook like write_file.
class OutputFile {
 public:
  explicit OutputFile(fs::path path) : path_(std::move(path)) {
    if (const WriteHook& hook = write_hook()) hook(path_);
    fd_ = core::Fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd_.is_open()) cannot_write(path_, errno);
    buffer_.reserve(kBufferBytes);
  }
  void write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kBufferBytes) flush();
    if (bytes.size() >= kBufferBytes) {
      write_all(fd_.get(), bytes, path_);
    } else {
      buffer_.append(bytes);
    }
  }
  void close() {
    flush();
    if (fd_.close() != 0) cannot_write(path_, errno);
  }

 private:
  static constexpr std::size_t kBufferBytes = 256 * 1024;
  void flush() {
    write_all(fd_.get(), buffer_, path_);
    buffer_.clear();
  }

  fs::path path_;
  core::Fd fd_;
  std::string buffer_;
};

void write_file(const fs::path& path, std::string_view bytes) {
  OutputFile out(path);
  out.write(bytes);
  out.close();
}

// Copies photos into the staging folder, each hashed from the very bytes written in one pass
// through a bounded buffer. Nothing outside sees the staging folder before it is complete, so a
// copy goes straight to its final name there and is removed when its digest is wrong.
class PhotoCopier {
 public:
  // Copies `source` to `target` unless an earlier row copied the same file; true when the copy
  // holds `digest`, false (and no copy) otherwise. A failure to read or write throws IOError.
  bool copy(const fs::path& source, const fs::path& target, const std::string& digest) {
    if (const auto done = copied_.find(target.native()); done != copied_.end()) {
      return done->second == digest;
    }
    if (const WriteHook& hook = write_hook()) hook(target);
    const fs::path folder = target.parent_path();
    if (made_.insert(folder.native()).second) fs::create_directories(folder);
    // `source` is resolved: a link found in its place now was put there since, and is refused.
    const core::Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.is_open()) throw core::IOError("cannot read " + source.string());
    core::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out.is_open()) cannot_write(target, errno);
    core::Sha256 hash;
    for (;;) {
      const ssize_t got = ::read(in.get(), buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw core::IOError("cannot read " + source.string());
      if (got == 0) break;
      const std::string_view block(buffer_.data(), static_cast<std::size_t>(got));
      hash.update(block);
      write_all(out.get(), block, target);
    }
    if (out.close() != 0) cannot_write(target, errno);
    if (hash.hex() != digest) {
      fs::remove(target);
      return false;
    }
    copied_.emplace(target.native(), digest);
    return true;
  }

 private:
  std::vector<char> buffer_ = std::vector<char>(256 * 1024);
  std::unordered_set<std::string> made_;                 // folders known to exist
  std::unordered_map<std::string, std::string> copied_;  // target → digest of its copy
};

// A value as an element of a list at depth 2 of json.dumps(indent=2): its own indented text with
// four more spaces on every line (a JSON text holds line breaks only between its lines).
std::string nested_pretty(const Json& value) {
  const std::string text = core::dump_pretty(value);
  std::string out = "    ";
  out.reserve(text.size() + text.size() / 8);
  std::string_view rest = text;
  for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    out.append(rest.substr(0, end + 1)).append("    ");
    rest.remove_prefix(end + 1);
  }
  out.append(rest);
  return out;
}

core::Fd open_folder(const fs::path& folder) {
  return core::Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A staging folder and the lock that marks it as in use: every export holds an exclusive lock on
// its staging folder for as long as it runs, so one that no process holds was left by an export
// that was killed (no guard runs then) and only wastes space.
struct Staging {
  fs::path folder;
  core::Fd lock;
};

// Deletes the abandoned staging folders in `parent` and makes a new one, locked. Both happen under
// an exclusive lock on `parent`, so no export sees another's folder between its creation and its
// lock.
Staging make_staging(const fs::path& parent) {
  const core::Fd parent_lock = open_folder(parent);
  if (!parent_lock.is_open() || ::flock(parent_lock.get(), LOCK_EX) != 0) {
    throw core::IOError("cannot lock " + parent.string() + ": " + std::strerror(errno));
  }
  std::error_code status;
  for (fs::directory_iterator it(parent, status), end; !status && it != end; it.increment(status)) {
    if (!it->path().filename().string().starts_with(kStagingPrefix)) continue;
    std::error_code kind;
    if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
    const core::Fd held = open_folder(it->path());
    if (held.is_open() && ::flock(held.get(), LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
  std::string pattern = (parent / (std::string(kStagingPrefix) + "XXXXXX")).string();
  // mkdtemp makes a new folder with a unique name, readable only by the user (0700).
  if (::mkdtemp(pattern.data()) == nullptr) {
    if (errno == ENOSPC || errno == EDQUOT) cannot_write(parent, errno);
    throw core::IOError("cannot create a staging folder in " + parent.string() + ": " +
                        std::strerror(errno));
  }
  Staging staging{pattern, open_folder(pattern)};
  if (!staging.lock.is_open() || ::flock(staging.lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    std::error_code ignored;
    fs::remove_all(staging.folder, ignored);
    throw core::IOError("cannot lock the staging folder " + pattern + ": " + std::strerror(error));
  }
  return staging;
}

// Deletes the staging folder with everything in it unless the export reached its rename; its
// lock goes last.
class StagingGuard {
 public:
  explicit StagingGuard(Staging staging) : staging_(std::move(staging)) {}
  ~StagingGuard() {
    if (staging_.folder.empty()) return;
    std::error_code ignored;
    fs::remove_all(staging_.folder, ignored);
  }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  const fs::path& folder() const { return staging_.folder; }
  void release() { staging_.folder.clear(); }

 private:
  Staging staging_;
};

// One rename within one parent folder; refuses to replace a destination that appeared meanwhile
// (a plain rename would replace an empty folder).
void rename_into_place(const fs::path& staging, const fs::path& destination) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) ==
      0) {
    return;
  }
  if (errno == EEXIST || errno == ENOTEMPTY) throw core::FileExistsError(destination.string());
  if (errno != EINVAL && errno != ENOSYS) {
    throw core::IOError("cannot move the export into place at " + destination.string() + ": " +
                        std::strerror(errno));
  }
  // A file system without the flag: check, then rename.
#endif
  std::error_code status;
  if (fs::exists(fs::symlink_status(destination, status))) {
    throw core::FileExistsError(destination.string());
  }
  fs::rename(staging, destination);
}

// ---- The snapshot ----

// A kept photo row: every column of `media` but `candidates`, in the order data.json lists them.
// Held as values rather than as an object, which costs three times the memory for every row.
struct MediaRow {
  static constexpr const char* kColumns[] = {"id",         "post_id",   "position",       "state",
                                             "local_path", "sha256",    "error",          "width",
                                             "height",     "byte_size", "quality_checked"};
  std::array<Json, std::size(kColumns)> values;

  const Json& id() const { return values[0]; }
  const Json& post_id() const { return values[1]; }
  const Json& state() const { return values[3]; }
  Json& local_path() { return values[4]; }
  const Json& local_path() const { return values[4]; }
  const Json& sha256() const { return values[5]; }
  const Json& error() const { return values[6]; }

  Json to_json() const {
    Json row = core::object_with_room(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) row[kColumns[i]] = values[i];
    return row;
  }
};

// A post's photo rows as the viewer takes them.
std::vector<ViewerPhoto> viewer_photos(const std::vector<const MediaRow*>& rows) {
  std::vector<ViewerPhoto> photos;
  for (const MediaRow* row : rows) {
    photos.push_back({core::text_or_empty(row->id()), row->local_path(),
                      core::text_or_empty(row->state()), row->error(), row->values[7],
                      row->values[8]});
  }
  return photos;
}

// What the export reads, in one read transaction that stays open while it writes, so that the
// details and the row of each post are read as it is written from the same state.
struct Snapshot {
  read::FullTimeline timeline;  // every post in page order, listed without details
  std::vector<MediaRow> media;  // kept photo rows, ascending position
};

// Whether a stored candidate list names a photo the export can show. A list that cannot be read
// (not JSON, not a list, a URL that cannot be split) holds none, as the timeline sees it: one bad
// row must not cost the whole export.
bool shows_photo(const Json& candidates) {
  return candidates.is_string() && read::shows_photo(candidates.get_ref<const std::string&>());
}

// Every post in the timeline's own order (dated posts newest first, then those without a time),
// which the export keeps. The stored listings give it without reading every record.
read::FullTimeline timeline_of(archive::Connection& db) {
  std::optional<read::FullTimeline> stored = read::stored_timeline(db);
  return stored ? std::move(*stored) : read::full_timeline(db, read::Detail::kListing);
}

std::vector<MediaRow> kept_media(archive::Connection& db) {
  std::vector<MediaRow> media;
  archive::Statement rows = db.prepare(
      "SELECT id, post_id, position, candidates, state, local_path, sha256, error, width, "
      "height, byte_size, quality_checked FROM media ORDER BY position");
  while (rows.step()) {
    Json row = rows.row_object();
    if (!shows_photo(row.at("candidates"))) continue;
    MediaRow& kept = media.emplace_back();
    for (std::size_t i = 0; i < kept.values.size(); ++i) {
      kept.values[i] = std::move(row.at(MediaRow::kColumns[i]));
    }
  }
  return media;
}

read::FullTimeline every_post(archive::Connection& db) {
  read::FullTimeline timeline = timeline_of(db);
  archive::Statement count = db.prepare("SELECT count(*) FROM posts");
  count.step();
  if (timeline.entries.size() != static_cast<std::size_t>(count.integer(0))) {
    throw core::LookupError("the timeline is missing posts of the archive");
  }
  return timeline;
}

// Every post's `posts` row, read in one pass, each given away as its post is written.
class PostRows {
 public:
  PostRows(archive::Connection& db, std::size_t room) {
    archive::Statement select =
        db.prepare("SELECT id, source_id, content, published_at, created_at FROM posts");
    while (select.step()) rows_.emplace(select.text(0), select.row_object(room));
  }
  Json take(const std::string& id) {
    const auto found = rows_.find(id);
    if (found == rows_.end()) throw core::LookupError("post " + id + " is missing from the posts");
    Json row = std::move(found->second);
    rows_.erase(found);
    return row;
  }

 private:
  std::unordered_map<std::string, Json> rows_;
};

// ---- Photos ----

// Where a photo row's file is (resolved) and where its copy goes (the relative path, read
// lexically), for a saved row whose local_path is relative, stays inside the folder it is joined to
// even read lexically (so the copy cannot land outside the staging folder), and resolves to a
// regular file inside the account folder. Absent for every other row.
struct PhotoFile {
  fs::path source;
  fs::path relative;
};

// Where a saved row's copy would go, read lexically, when that stays inside the staging folder.
std::optional<fs::path> copy_target(const MediaRow& row) {
  const Json& state = row.state();
  const Json& local_path = row.local_path();
  if (!state.is_string() || state.get_ref<const std::string&>() != "saved") return std::nullopt;
  if (!local_path.is_string() || local_path.get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  const fs::path relative(local_path.get_ref<const std::string&>());
  if (relative.is_absolute()) return std::nullopt;
  fs::path normal = relative.lexically_normal();
  if (normal.empty() || *normal.begin() == ".." || *normal.begin() == ".") return std::nullopt;
  return normal;
}

std::optional<PhotoFile> photo_file(const MediaRow& row, const fs::path& root) {
  std::optional<fs::path> normal = copy_target(row);
  if (!normal) return std::nullopt;
  fs::path source = resolved(root, fs::path(row.local_path().get_ref<const std::string&>()));
  std::error_code error;
  if (!is_within(source, root) || !fs::is_regular_file(source, error)) return std::nullopt;
  return PhotoFile{std::move(source), std::move(*normal)};
}

// Whether a row's copy would land on a file the page's thread writes (index.html, data.json, the
// emoji images, the viewer), or in a folder of that name. Such rows are not what photo rows hold,
// but the copies must then come first, as they would one after the other.
bool lands_on_page_files(const MediaRow& row) {
  const std::optional<fs::path> target = copy_target(row);
  if (!target) return false;
  const fs::path first = *target->begin();
  return first == "index.html" || first == "data.json" || first == "assets" ||
         first == kViewerPage || first == kViewerFolder;
}

// Copies the kept photos in snapshot order on a thread of its own, so that the photos' bytes and
// the page's text are worked on at once. The rows are only read here; the caller learns each
// row's outcome, in order, and changes the row itself.
class PhotoCopies {
 public:
  PhotoCopies(const std::vector<MediaRow>& rows, const fs::path& root, const fs::path& staging)
      : rows_(rows),
        root_(root),
        staging_(staging),
        copied_(rows.size(), 0),
        thread_([this](std::stop_token stop) { run(stop); }) {}

  // Outcomes known so far: those of rows [0, known()).
  std::size_t known() const { return done_.load(std::memory_order_acquire) & ~kFailed; }
  // Whether the copier stopped on a failure (which copied() gives once it is reached).
  bool failed() const { return (done_.load(std::memory_order_acquire) & kFailed) != 0; }

  // Whether row `index` was copied, waiting for it; the copier's failure once it is reached.
  bool copied(std::size_t index) {
    if (known() > index) return copied_[index] != 0;
    // The copier wakes this thread once it passes `wanted_`, not for every row before.
    wanted_.store(index + 1);
    for (;;) {
      const std::size_t done = done_.load();
      if ((done & ~kFailed) > index) {
        wanted_.store(kNobody);
        return copied_[index] != 0;
      }
      if ((done & kFailed) != 0) std::rethrow_exception(failure_);
      done_.wait(done);
    }
  }

 private:
  static constexpr std::size_t kFailed = ~(~std::size_t{0} >> 1);  // the top bit of done_
  static constexpr std::size_t kNobody = ~std::size_t{0};          // wanted_ while none waits

  void run(const std::stop_token& stop) {
    PhotoCopier copier;
    for (std::size_t index = 0; index < rows_.size() && !stop.stop_requested(); ++index) {
      bool valid = false;
      try {
        const MediaRow& row = rows_[index];
        const Json& digest = row.sha256();
        if (const std::optional<PhotoFile> file = photo_file(row, root_);
            file && digest.is_string()) {
          valid = copier.copy(file->source, staging_ / file->relative,
                              digest.get_ref<const std::string&>());
        }
      } catch (...) {
        failure_ = std::current_exception();
        done_.fetch_or(kFailed, std::memory_order_release);
        done_.notify_all();
        return;
      }
      copied_[index] = valid ? 1 : 0;
      done_.store(index + 1);
      if (index + 1 >= wanted_.load()) done_.notify_all();
    }
  }

  const std::vector<MediaRow>& rows_;
  const fs::path& root_;
  const fs::path& staging_;
  std::vector<char> copied_;                   // by row; written before done_ passes the row
  std::exception_ptr failure_;                 // written before done_ takes kFailed
  std::atomic<std::size_t> done_ = 0;          // rows whose outcome is known, and kFailed
  std::atomic<std::size_t> wanted_ = kNobody;  // the row count the caller waits for
  std::jthread thread_;  // last: starts once the rest exists; stopped and joined first
};

// ---- Cached images ----

// The bytes of the image cached at `relative` (its cache folder first, then the file) below the
// resolved data root `data_root`, when they are an image and the file, links followed, lies in that
// cache folder of the data root. Absent otherwise: a link out of the cache (planted or left by
// hand) is never read through, and a file that is no image is no emoji. Only a failure to read a
// file that qualifies throws (IOError).
std::optional<std::string> cached_image(const fs::path& data_root, const fs::path& relative) {
  const fs::path cache = data_root / *relative.begin();
  const fs::path source = resolved(data_root, relative);
  if (!is_within(source, cache) || source == cache) return std::nullopt;
  // The last component is opened without following a link, so one put in place after the path
  // was resolved is refused rather than followed.
  const core::Fd file(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.is_open()) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size > static_cast<off_t>(media::kMaxCachedImageBytes)) {
    return std::nullopt;
  }
  // The cache never holds more than its cap: reading one byte past it tells a file that grew.
  std::string bytes(media::kMaxCachedImageBytes + 1, '\0');
  std::size_t used = 0;
  while (used < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      throw core::IOError("cannot read " + source.string() + ": " + std::strerror(errno));
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > media::kMaxCachedImageBytes) return std::nullopt;
  bytes.resize(used);
  try {
    media::validate_image(bytes);
  } catch (const core::ValueError&) {
    return std::nullopt;
  } catch (const media::ImageDecodeError&) {
    return std::nullopt;
  }
  return bytes;
}

// ---- The page ----
// ---- The page ----

constexpr std::string_view kStyle =
    "body{max-width:820px;margin:40px auto;padding:24px;font-family:system-ui;background:#f7f5fa;"
    "color:#44364f}"
    "article{padding:28px;margin:22px 0;background:white;border-radius:18px;border:1px solid "
    "#eee7f3}"
    ".card-head{display:flex;align-items:center;gap:12px;font-size:13px}"
    ".avatar{display:grid;place-items:center;width:40px;height:40px;background:#e9dff3;"
    "border-radius:50%;color:#9875b4}"
    "time{display:block;color:#ac9cbb;font-size:11px;margin-top:6px}"
    ".likes,.comment{background:#faf8fc;font-size:12px;padding:10px;margin-top:8px;color:#9881b0}"
    "p{white-space:pre-wrap;overflow-wrap:anywhere}"
    ".photos{display:grid;grid-template-columns:repeat(3,1fr);gap:8px}"
    "img{width:100%;height:100%;object-fit:cover}"
    ".photos>a,.photos>span{aspect-ratio:1;display:block;overflow:hidden;border-radius:10px;"
    "background:#f3eff8}"
    ".photos>span{display:grid;place-items:center;font-size:12px;color:#ad9dbf}"
    ".qq-emoji{width:1.45em;height:1.45em;vertical-align:-.28em;object-fit:contain;display:inline-"
    "block}"
    ".emoji-missing{color:#a897b9}"
    "input{padding:12px;width:80%}";

constexpr std::string_view kHead =
    "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src 'self' "
    "data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n"
    "<title>Velmora · 离线档案</title><style>";

// The heading, the category menu (one option a category, in display order) and the search field.
std::string intro() {
  std::string html =
      "<h1>Velmora · 离线年鉴</h1>"
      "<p>按时间从新到旧 · ≈ 表示以最早互动时间代替缺失的发布时间。照片点击查看原始文件。</p>"
      "<select id=\"category\"><option value=\"\">全部回忆</option>";
  for (const records::Category& category : records::CATEGORIES) {
    html.append("<option value=\"").append(category.key).append("\">");
    html.append(category.label).append("</option>");
  }
  return html + "</select><input id=\"search\" placeholder=\"搜索正文与评论\">";
}

// Hides every card whose text lacks the search text (case-sensitive) or whose category is not the
// selected one. Inline, because the page's policy forbids script files.
constexpr std::string_view kScript =
    "<script>(function(){var search=document.getElementById('search'),"
    "category=document.getElementById('category');"
    "function filter(){var text=search.value,key=category.value;"
    "document.querySelectorAll('article').forEach(function(card){"
    "card.hidden=!(card.textContent.includes(text)&&(!key||card.dataset.category===key));});}"
    "search.addEventListener('input',filter);category.addEventListener('change',filter);})();"
    "</script>";

std::string category_label(const std::string& key) {
  for (const records::Category& category : records::CATEGORIES) {
    if (category.key == key) return std::string(category.label);
  }
  return key;
}

class Page {
 public:
  Page(const fs::path& root, const fs::path& staging) : root_(root), staging_(staging) {
    resolve_ = [this](std::string_view code) { return emoji(code); };
  }
  Page(const Page&) = delete;  // the resolver holds `this`
  Page& operator=(const Page&) = delete;

  static std::string head() {
    std::string html(kHead);
    html.append(kStyle).append("</style>\n").append(intro());
    return html;
  }
  static std::string tail() { return std::string(kScript) + "</html>"; }

  // A post's card comes in three pieces: up to its photos, its photo rows and the rest. The photos
  // are written once their rows say whether their copies were made.
  void card_start(std::string& html, const Json& post) {
    const std::string category = core::text_or_empty(core::member(post, "category"));
    html += "<article data-category=\"" + core::html_escape(category) + "\">";

    const Json& author = core::as_object(core::member_or_null(post, "author"));
    Json person = Json::object();
    const Json* uin = core::member(author, "uin");
    const std::string folder = root_.filename().string();
    person["uin"] = !core::is_empty(uin)       ? core::text_or_empty(uin)
                    : core::all_digits(folder) ? folder
                                               : "";
    const Json* nickname = core::member(author, "nickname");
    person["nickname"] = !core::is_empty(nickname) ? *nickname : Json("我的空间");
    std::string label =
        category_label(category) + " · " + core::text_or_empty(core::member(post, "date"));
    if (core::text_or_empty(core::member(post, "time_basis")) == "interaction")
      label += " · ≈ 最早互动";
    html += "<div class=\"card-head\"><span class=\"avatar\">忆</span><div><b>" +
            read::person_html(person) + "</b><time>" + core::html_escape(label) +
            "</time></div></div>";

    html += "<p>" + read::rich_html(core::text_or_empty(core::member(post, "content")), resolve_) +
            "</p><div class=\"photos\">";
  }

  static void photos(std::string& html, const std::vector<const MediaRow*>& rows) {
    for (const MediaRow* row : rows) {
      const Json& local_path = row->local_path();
      if (local_path.is_string()) {
        const std::string path = core::html_escape(local_path.get_ref<const std::string&>());
        html += "<a href=\"" + path + "\"><img loading=\"lazy\" src=\"" + path + "\"></a>";
      } else {
        html += "<span>图片尚未保存</span>";
      }
    }
  }

  void card_end(std::string& html, const Json& post) {
    html += "</div>";
    const Json& likes = core::as_list(core::member_or_null(post, "likes"));
    if (!likes.empty()) {
      html += "<div class=\"likes\">♥ ";
      bool first = true;
      for (const Json& liker : likes) {
        if (!first) html += "、";
        first = false;
        html += read::person_html(liker);
      }
      html += " 觉得很赞</div>";
    }
    for (const Json& comment : core::as_list(core::member_or_null(post, "comments"))) {
      html += "<div class=\"comment\"><b>" + read::person_html(comment) + "：</b>" +
              read::rich_html(core::text_or_empty(core::member(comment, "content")), resolve_) +
              "</div>";
      for (const Json& reply : core::as_list(core::member_or_null(comment, "replies"))) {
        html += "<div class=\"comment\"><b>" + read::person_html(reply) + " 回复：</b>" +
                read::rich_html(core::text_or_empty(core::member(reply, "content")), resolve_) +
                "</div>";
      }
    }
    html += "</article>";
  }

 private:
  // The emoji image of a code, copied once into the export; absent when the cache lacks it.
  std::optional<std::string> emoji(std::string_view code) {
    const std::string key(code);
    if (const auto known = emoji_.find(key); known != emoji_.end()) return known->second;
    std::optional<std::string> path;
    const bool valid =
        code.size() >= 2 && code.size() <= 9 && code[0] == 'e' && core::all_digits(code.substr(1));
    if (const std::optional<std::string> bytes =
            valid ? cached_image(root_.parent_path(), fs::path("emojis") / (key + ".gif"))
                  : std::nullopt) {
      const fs::path target = staging_ / "assets" / "emoji" / (key + ".gif");
      fs::create_directories(target.parent_path());
      write_file(target, *bytes);
      path = "assets/emoji/" + key + ".gif";
    }
    emoji_.emplace(key, path);
    return path;
  }

  const fs::path& root_;
  const fs::path& staging_;
  read::EmojiResolver resolve_;
  std::unordered_map<std::string, std::optional<std::string>> emoji_;
};

const std::string& entry_id(const Json& post) {
  return post.at("id").get_ref<const std::string&>();
}

void send(const StatusCallback& progress, const std::string& message) {
  if (progress) progress(message);
}

fs::path run_export(const fs::path& account, archive::Connection& db, const fs::path& requested,
                    const StatusCallback& progress, const BeforePublish& before_publish) {
  send(progress, "正在读取导出快照…");
  const fs::path root = resolved(account);
  const fs::path destination = resolved(expand_user(requested));
  if (is_within(destination, root)) throw core::ValueError(std::string(kInsideArchive));
  std::error_code status;
  if (fs::exists(fs::symlink_status(destination, status))) {
    throw core::FileExistsError(destination.string());
  }
  fs::create_directories(destination.parent_path());

  StagingGuard guard(make_staging(destination.parent_path()));
  const fs::path staging = guard.folder();

  archive::ReadTransaction transaction(db);
  Snapshot snapshot;
  snapshot.media = kept_media(db);
  // The photos are copied on a second thread from here on, while the posts are read and the page
  // is written. Their messages go out on this thread in row order, and a row is changed only once
  // its outcome is known.
  PhotoCopies copies(snapshot.media, root, staging);
  snapshot.timeline = every_post(db);
  const std::size_t count = snapshot.media.size();
  std::int64_t copied = 0;
  Json report = Json::array();
  std::size_t told = 0;  // rows whose outcome is known here and whose message went out
  const auto tell = [&](std::size_t until) {
    for (; told < until; ++told) {
      MediaRow& row = snapshot.media[told];
      if (copies.copied(told)) {
        ++copied;
      } else {
        row.local_path() = nullptr;
        const Json& error = row.error();
        report.push_back(Json{{"media_id", row.id()},
                              {"reason", core::is_empty(error) ? std::string("not_saved_or_invalid")
                                                               : core::text_or_empty(&error)}});
      }
      if (progress) {
        progress("正在导出照片 " + std::to_string(told + 1) + "/" + std::to_string(count) +
                 "；已写入 " + std::to_string(copied) + " 张");
      }
    }
    // A failed copy ends the export as soon as every row before it has been told.
    if (told == copies.known() && copies.failed()) copies.copied(told);
  };

  // The page and data.json are written post by post: a post's details are read, shown, written
  // and let go, so the whole timeline is never held at once. A card whose photo rows are not all
  // known yet waits, with the cards after it, in `waiting`; past kWaitingBytes of them this
  // thread waits for the photos instead.
  struct PostPhotos {
    std::vector<const MediaRow*> rows;
    std::size_t needs = 0;  // the outcomes its card needs: rows [0, needs)
  };
  std::unordered_map<std::string, PostPhotos> photos;
  for (std::size_t index = 0; index < count; ++index) {
    const MediaRow& row = snapshot.media[index];
    PostPhotos& post = photos[row.post_id().get_ref<const std::string&>()];
    post.rows.push_back(&row);
    post.needs = index + 1;
  }
  const PostPhotos none;
  struct Waiting {
    std::string start;
    const PostPhotos* photos;
    std::string end;
    std::size_t bytes;
  };
  constexpr std::size_t kWaitingBytes = std::size_t{16} << 20;
  std::deque<Waiting> waiting;
  std::size_t waiting_bytes = 0;
  std::string card;
  if (std::any_of(snapshot.media.begin(), snapshot.media.end(), lands_on_page_files)) tell(count);
  Page page(root, staging);
  OutputFile html(staging / "index.html");
  OutputFile data(staging / "data.json");
  Viewer viewer(staging, root.filename().string());
  const auto write_waiting = [&](bool all) {
    tell(copies.known());
    while (!waiting.empty() &&
           (all || waiting_bytes > kWaitingBytes || waiting.front().photos->needs <= told)) {
      Waiting& front = waiting.front();
      tell(std::max(told, front.photos->needs));
      card = std::move(front.start);
      Page::photos(card, front.photos->rows);
      card += front.end;
      html.write(card);
      waiting_bytes -= front.bytes;
      waiting.pop_front();
    }
  };
  html.write(Page::head());
  // json.dumps(indent=2) of {"posts": [...], "media": [...]}, element by element.
  data.write("{\n  \"posts\": [");
  bool first = true;
  read::DetailReader details(db);
  static constexpr const char* kAdded[] = {"category", "author", "comments", "likes"};
  PostRows rows(db, std::size(kAdded));
  for (read::TimelineEntry& entry : snapshot.timeline.entries) {
    details.add(entry);
    Json post = entry.to_json();
    entry = read::TimelineEntry();
    const std::string& id = entry_id(post);
    const auto found = photos.find(id);
    const PostPhotos& post_photos = found == photos.end() ? none : found->second;
    tell(copies.known());
    if (waiting.empty() && post_photos.needs <= told) {
      card.clear();
      page.card_start(card, post);
      Page::photos(card, post_photos.rows);
      page.card_end(card, post);
      html.write(card);
    } else {
      Waiting& card_waiting = waiting.emplace_back();
      page.card_start(card_waiting.start, post);
      card_waiting.photos = &post_photos;
      page.card_end(card_waiting.end, post);
      card_waiting.bytes = card_waiting.start.capacity() + card_waiting.end.capacity();
      waiting_bytes += card_waiting.bytes;
      write_waiting(false);
    }
    Json row = rows.take(id);
    for (const char* field : kAdded) row[field] = std::move(post.at(field));
    viewer.add(row, post, viewer_photos(post_photos.rows));
    data.write(first ? "\n" : ",\n");
    data.write(nested_pretty(row));
    first = false;
  }
  write_waiting(true);
  html.write(Page::tail());
  html.close();
  tell(count);

  const std::size_t posts = snapshot.timeline.entries.size();
  send(progress, "正在生成 HTML：" + std::to_string(posts) + " 条说说、" + std::to_string(copied) +
                     " 张照片…");
  data.write(first ? "],\n  \"media\": [" : "\n  ],\n  \"media\": [");
  first = true;
  for (const MediaRow& row : snapshot.media) {
    data.write(first ? "\n" : ",\n");
    data.write(nested_pretty(row.to_json()));
    first = false;
  }
  data.write(first ? "]\n}" : "\n  ]\n}");
  data.close();

  const std::size_t missing = report.size();
  const Json manifest{
      {"version", 1}, {"posts", posts}, {"media", count}, {"missing_media", missing}};
  viewer.finish(report);
  write_file(staging / "report.json", core::dump_pretty(report));
  write_file(staging / "manifest.json", core::dump_pretty(manifest));
  if (before_publish) before_publish(staging);

  rename_into_place(staging, destination);
  guard.release();
  send(progress, "导出完成：" + std::to_string(posts) + " 条说说、" + std::to_string(copied) +
                     " 张照片，" + std::to_string(missing) + " 张未保存");
  return destination;
}

}  // namespace

fs::path export_archive(const fs::path& root, archive::Connection& db, const fs::path& destination,
                        const StatusCallback& progress, const BeforePublish& before_publish) {
  try {
    return run_export(root, db, destination, progress, before_publish);
  } catch (const fs::filesystem_error& error) {
    // Our own errors pass unchanged; the standard library's become the OS error of this system.
    const int code = error.code().category() == std::generic_category() ||
                             error.code().category() == std::system_category()
                         ? error.code().value()
                         : 0;
    if (code == ENOSPC || code == EDQUOT) cannot_write(error.path1(), code);
    throw core::IOError(error.what());
  }
}

void set_write_hook_for_testing(WriteHook hook) {
  write_hook() = std::move(hook);
}

}  // namespace velmora::exporting
