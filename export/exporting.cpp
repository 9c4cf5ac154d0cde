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
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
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

// A value as an element of a nested list of json.dumps(indent=2): its own indented text with
// `indent` more spaces on every line (a JSON text holds line breaks only between its lines).
std::string nested_pretty(const Json& value, std::size_t indent) {
  const std::string text = core::dump_pretty(value);
  const std::string margin(indent, ' ');
  std::string out = margin;
  out.reserve(text.size() + text.size() / 8);
  std::string_view rest = text;
  for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    out.append(rest.substr(0, end + 1)).append(margin);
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

// The kept photo rows, every pass in one order: ascending position, and row order among equal
// positions (the order a sort of the table's rows by position alone gives them).
constexpr std::string_view kMediaOrder = " FROM media ORDER BY position, rowid";

// A kept photo row as data.json lists it: every column of `media` but `candidates`.
struct MediaRow {
  static constexpr const char* kColumns[] = {"id",         "post_id",   "position",       "state",
                                             "local_path", "sha256",    "error",          "width",
                                             "height",     "byte_size", "quality_checked"};
};

// Whether a stored candidate list names a photo the export can show. A list that cannot be read
// (not JSON, not a list, a URL that cannot be split) holds none, as the timeline sees it: one bad
// row must not cost the whole export.
bool shows_photo(const Json& candidates) {
  return candidates.is_string() && read::shows_photo(candidates.get_ref<const std::string&>());
}

// Where a saved row's copy would go, read lexically, when that stays inside the staging folder.
std::optional<fs::path> copy_target(const Json& state, const Json& local_path) {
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

// Whether a row's copy would land on a file the page's thread writes (index.html, data.json, the
// emoji images, the viewer), or in a folder of that name. Such rows are not what photo rows hold,
// but the copies must then come first, as they would one after the other.
bool lands_on_page_files(const Json& state, const Json& local_path) {
  const std::optional<fs::path> target = copy_target(state, local_path);
  if (!target) return false;
  const fs::path first = *target->begin();
  return first == "index.html" || first == "data.json" || first == "assets" ||
         first == kViewerPage || first == kViewerFolder;
}

// What the export learns of each media row by its row number, one byte a row: whether it is kept,
// handed to the copier, known, copied. Dense over the row numbers the
// table uses, as SQLite hands them out; a table whose numbers lie far apart is kept in a map.
class MediaFlags {
 public:
  static constexpr std::uint8_t kKept = 1, kFed = 2, kKnown = 4, kCopied = 8;

  MediaFlags(std::int64_t first, std::int64_t last, std::int64_t rows) : first_(first) {
    const std::uint64_t span = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
    if (rows > 0 && span < static_cast<std::uint64_t>(rows) * 8 + 4096) dense_.resize(span + 1);
  }
  std::uint8_t get(std::int64_t row) const {
    if (!dense_.empty()) return dense_[index(row)];
    const auto found = sparse_.find(row);
    return found == sparse_.end() ? 0 : found->second;
  }
  void set(std::int64_t row, std::uint8_t flags) {
    if (!dense_.empty()) {
      dense_[index(row)] |= flags;
    } else {
      sparse_[row] |= flags;
    }
  }

 private:
  std::size_t index(std::int64_t row) const {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(row) -
                                    static_cast<std::uint64_t>(first_));
  }
  std::int64_t first_;
  std::vector<std::uint8_t> dense_;
  std::unordered_map<std::int64_t, std::uint8_t> sparse_;
};

// One pass over the media rows before any photo is copied: which rows are kept, how many, and
// whether one would land on the page's own files.
struct MediaScan {
  MediaFlags flags;
  std::size_t kept = 0;
  bool lands_on_page = false;
};

MediaScan scan_media(archive::Connection& db) {
  archive::Statement bounds = db.prepare("SELECT min(rowid), max(rowid), count(*) FROM media");
  bounds.step();
  MediaScan scan{MediaFlags(bounds.integer(0), bounds.integer(1), bounds.integer(2))};
  archive::Statement rows = db.prepare("SELECT rowid, candidates, state, local_path FROM media");
  while (rows.step()) {
    const Json row = rows.row_object();
    if (!shows_photo(row.at("candidates"))) continue;
    scan.flags.set(rows.integer(0), MediaFlags::kKept);
    ++scan.kept;
    if (lands_on_page_files(row.at("state"), row.at("local_path"))) scan.lands_on_page = true;
  }
  return scan;
}

// ---- Photos ----

// One kept photo row handed to the copier: what to copy, and after the copy whether it was.
struct PhotoJob {
  std::int64_t row = 0;
  std::string local_path;  // as stored; empty when the row holds no photo to copy
  std::string relative;    // where the copy goes in the staging folder, read lexically
  std::string digest;
  bool copied = false;
};

// Kept rows in the export's order, handed over and back together: one wake-up for many photos.
struct PhotoBatch {
  std::vector<PhotoJob> jobs;
  std::size_t done = 0;  // jobs whose outcome is known: all of them, unless `failure`
  std::exception_ptr failure;
};

// Copies photos into the staging folder and checks each copy: the file system makes the copy
// where it can (copy_file_range: a shared extent on btrfs and XFS, a copy in the kernel
// elsewhere), and the copy's own bytes, read back, must hold the row's digest. So what is checked
// is what the export holds, even were the source to change meanwhile. Where the kernel refuses,
// the bytes pass through here and are hashed as they are written, which checks the same bytes.
// Nothing outside sees the staging folder before it is complete, so a copy goes straight to its
// final name there and is removed when its digest is wrong. Used on one thread.
class PhotoCopier {
 public:
  PhotoCopier(const fs::path& root, const fs::path& staging)
      : root_(root), staging_(staging), root_fd_(open_folder_fd(root)) {}

  // Whether the job's photo is now in the staging folder, verified. A failure to read or write
  // throws IOError (DiskFull for a full disk).
  bool copy(const PhotoJob& job) {
    if (job.local_path.empty()) return false;
    fs::path source;
    const core::Fd in = open_source(job, source);
    if (!in.is_open()) return false;
    const fs::path target = staging_ / job.relative;
    if (const WriteHook& hook = write_hook()) hook(target);
    const fs::path folder = target.parent_path();
    if (made_.insert(folder.native()).second) fs::create_directories(folder);
    core::Fd out(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!out.is_open()) {
      // Made by an earlier row with the same copy (a failed copy is removed at once): that copy
      // was checked against its row's digest, so it holds this one exactly when they agree.
      if (errno == EEXIST) return copy_digest(target) == job.digest;
      cannot_write(target, errno);
    }
    off_t bytes = 0;
    std::optional<std::string> digest = transfer(in.get(), out.get(), source, target, bytes);
    if (!digest) digest = read_back(out.get(), target, bytes);
    if (out.close() != 0) cannot_write(target, errno);
    if (*digest != job.digest) {
      fs::remove(target);
      return false;
    }
    return true;
  }

 private:
  static core::Fd open_folder_fd(const fs::path& folder) {
    return core::Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  // The source opened for reading when the account folder joined with `local_path` resolves to
  // a regular file inside it; none otherwise. `source` gets the resolved path. A path of plain
  // names below folders that are no links is opened from the account folder down, one open for
  // the file (its folders opened once for the export); any other path is resolved first.
  core::Fd open_source(const PhotoJob& job, fs::path& source) {
    const fs::path relative(job.relative);
    if (job.local_path == job.relative && !relative.filename().empty()) {
      if (const int folder = plain_folder(relative.parent_path()); folder >= 0) {
        core::Fd in(::openat(folder, relative.filename().c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (in.is_open()) {
          struct stat info {};
          if (::fstat(in.get(), &info) != 0) throw core::IOError("cannot read " + job.local_path);
          source = root_ / relative;
          if (!S_ISREG(info.st_mode)) return core::Fd();
          return in;
        }
        if (errno == ENOENT || errno == ENOTDIR) return core::Fd();
        // A link in the file's place, or a refusal: resolved as any other path is.
      }
    }
    source = resolved(root_, fs::path(job.local_path));
    std::error_code error;
    if (!is_within(source, root_) || !fs::is_regular_file(source, error)) return core::Fd();
    // `source` is resolved: a link found in its place now was put there since, and is refused.
    core::Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.is_open()) throw core::IOError("cannot read " + source.string());
    return in;
  }

  // The folder `relative` of the account folder, opened once, when each of its components is a
  // folder and none a link; -1 otherwise.
  int plain_folder(const fs::path& relative) {
    if (relative.empty()) return root_fd_.get();
    const auto known = folders_.find(relative.native());
    if (known != folders_.end()) return known->second.get();
    core::Fd folder;
    int at = root_fd_.get();
    for (const fs::path& part : relative) {
      folder =
          core::Fd(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder.is_open()) break;
      at = folder.get();
    }
    const int fd = folder.get();
    folders_.emplace(relative.native(), std::move(folder));
    return fd;
  }

  // Copies `in` to `out` by the kernel where it can, counting the bytes in `bytes`; the digest of
  // the bytes when they passed through here instead (the kernel refused the first call), nullopt
  // when the kernel copied.
  std::optional<std::string> transfer(int in, int out, const fs::path& source,
                                      const fs::path& target, off_t& bytes) {
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    bool first = true;
    for (;;) {
      const ssize_t put = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
      if (put > 0) {
        first = false;
        bytes += put;
        continue;
      }
      if (put == 0) {
        // Some kernels answer 0 at once for a file they cannot copy (one whose size a file
        // system does not tell): the bytes are then read here.
        if (first && has_bytes(in)) break;
        return std::nullopt;
      }
      if (errno == EINTR) continue;
      if (errno == ENOSPC || errno == EDQUOT) cannot_write(target, errno);
      if (first && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        break;
      }
      throw core::IOError("cannot copy " + source.string() + " to " + target.string() + ": " +
                          std::strerror(errno));
    }
    core::Sha256 hash;
    for (;;) {
      const ssize_t got = ::read(in, buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw core::IOError("cannot read " + source.string());
      if (got == 0) break;
      const std::string_view block(buffer_.data(), static_cast<std::size_t>(got));
      hash.update(block);
      write_all(out, block, target);
    }
    return hash.hex();
  }

  static bool has_bytes(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && info.st_size > 0;
  }

  // The digest of what `fd` holds from its start: `size` bytes, or (-1) up to its end.
  std::string read_back(int fd, const fs::path& path, off_t size = -1) {
    core::Sha256 hash;
    for (off_t at = 0; size < 0 || at < size;) {
      const std::size_t want =
          size < 0 ? buffer_.size() : std::min(buffer_.size(), static_cast<std::size_t>(size - at));
      const ssize_t got = ::pread(fd, buffer_.data(), want, at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw core::IOError("cannot read " + path.string());
      if (got == 0) break;
      hash.update(std::string_view(buffer_.data(), static_cast<std::size_t>(got)));
      at += got;
    }
    return hash.hex();
  }

  std::string copy_digest(const fs::path& path) {
    const core::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.is_open()) throw core::IOError("cannot read " + path.string());
    return read_back(fd.get(), path);
  }

  const fs::path& root_;
  const fs::path& staging_;
  core::Fd root_fd_;
  std::vector<char> buffer_ = std::vector<char>(256 * 1024);
  std::unordered_set<std::string> made_;               // staging folders known to exist
  std::unordered_map<std::string, core::Fd> folders_;  // account folders by relative path
};

// Copies the photos on a thread of its own, so that the photos' bytes and the page's text are
// worked on at once. The caller hands over batches of kept rows in the export's order and takes
// them back in the same order with their outcomes; each side sleeps only when the other has
// nothing for it, and wakes the other only when that one sleeps. A failure stops the copier; the
// batch it happened in says where, so that the rows before it are still told.
class PhotoCopies {
 public:
  static constexpr std::size_t kBatch = 256;   // rows a hand-over
  static constexpr std::size_t kInFlight = 4;  // batches given and not yet taken back

  PhotoCopies(const fs::path& root, const fs::path& staging)
      : copier_(root, staging), thread_([this](std::stop_token stop) { run(stop); }) {}
  ~PhotoCopies() {
    thread_.request_stop();
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_copier_.notify_one();
  }
  PhotoCopies(const PhotoCopies&) = delete;
  PhotoCopies& operator=(const PhotoCopies&) = delete;

  bool has_room() const { return in_flight_ < kInFlight; }
  bool in_flight() const { return in_flight_ > 0; }

  void give(PhotoBatch batch) {
    ++in_flight_;
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      todo_.push_back(std::move(batch));
      wake = copier_waits_;
    }
    if (wake) wake_copier_.notify_one();
  }

  // The oldest batch given, once its work is done; waits for it when `wait`, else nullopt when it
  // is not done yet. Only while in_flight().
  std::optional<PhotoBatch> take(bool wait) {
    std::unique_lock lock(mutex_);
    if (done_.empty()) {
      if (!wait) return std::nullopt;
      caller_waits_ = true;
      wake_caller_.wait(lock, [this] { return !done_.empty(); });
      caller_waits_ = false;
    }
    PhotoBatch batch = std::move(done_.front());
    done_.pop_front();
    --in_flight_;
    return batch;
  }

 private:
  void run(const std::stop_token& stop) {
    for (;;) {
      PhotoBatch batch;
      {
        std::unique_lock lock(mutex_);
        if (todo_.empty() && !stopping_) {
          copier_waits_ = true;
          wake_copier_.wait(lock, [this] { return !todo_.empty() || stopping_; });
          copier_waits_ = false;
        }
        if (stopping_) return;
        batch = std::move(todo_.front());
        todo_.pop_front();
      }
      bool failed = false;
      for (PhotoJob& job : batch.jobs) {
        if (stop.stop_requested()) return;
        try {
          job.copied = copier_.copy(job);
        } catch (...) {
          batch.failure = std::current_exception();
          failed = true;
          break;
        }
        ++batch.done;
      }
      bool wake = false;
      {
        const std::lock_guard lock(mutex_);
        done_.push_back(std::move(batch));
        wake = caller_waits_;
      }
      if (wake) wake_caller_.notify_one();
      if (failed) return;
    }
  }

  PhotoCopier copier_;         // the copier thread's alone
  std::size_t in_flight_ = 0;  // the caller's alone
  std::mutex mutex_;
  std::condition_variable wake_copier_;
  std::condition_variable wake_caller_;
  std::deque<PhotoBatch> todo_;
  std::deque<PhotoBatch> done_;
  bool copier_waits_ = false;
  bool caller_waits_ = false;
  bool stopping_ = false;
  std::jthread thread_;  // last: starts once the rest exists; stopped and joined first
};

// The kept photo rows handed to the copier and their outcomes told. Rows come in the page's order
// as each post is read (so that a card waits only for its own photos, just behind the page), and
// rows of no post, or every row at once when the copies must come first, in row order. Outcomes
// are told in row order (ascending position), each row's message as soon as it and every row
// before it are known: their number, and how many were copied so far.
class PhotoFeed {
 public:
  PhotoFeed(archive::Connection& db, MediaScan& scan, const fs::path& root, const fs::path& staging,
            const StatusCallback& progress)
      : db_(db),
        tell_(db.prepare("SELECT rowid" + std::string(kMediaOrder))),
        scan_(scan),
        progress_(progress),
        copies_(root, staging) {}

  std::int64_t copied() const { return copied_; }

  // Whether the outcome of `row` is known.
  bool known(std::int64_t row) const { return (scan_.flags.get(row) & MediaFlags::kKnown) != 0; }

  // Queues a kept row of the post being read, unless it was handed over already.
  void add(std::int64_t row, const Json& state, const Json& local_path, const Json& digest) {
    if ((scan_.flags.get(row) & MediaFlags::kFed) != 0) return;
    scan_.flags.set(row, MediaFlags::kFed);
    PhotoJob& job = pending_.jobs.emplace_back();
    job.row = row;
    if (const std::optional<fs::path> target = copy_target(state, local_path);
        target && digest.is_string()) {
      job.local_path = local_path.get_ref<const std::string&>();
      job.relative = target->native();
      job.digest = digest.get_ref<const std::string&>();
    }
    if (pending_.jobs.size() >= PhotoCopies::kBatch) {
      while (!copies_.has_room()) settle(true);
      hand_over();
    }
  }

  // Hands over what is queued when the copier would otherwise sit idle, takes back the batches
  // that are done and tells what can be told; with `wait`, waits for at least one batch. False
  // when there is nothing left to wait for.
  bool settle(bool wait) {
    if (!pending_.jobs.empty() && (wait || !copies_.in_flight()) && copies_.has_room()) {
      hand_over();
    }
    if (!copies_.in_flight()) return false;
    bool any = false;
    while (copies_.in_flight()) {
      std::optional<PhotoBatch> batch = copies_.take(wait && !any);
      if (!batch) break;
      any = true;
      learn(*batch);
    }
    tell();
    return true;
  }

  // Copies every kept row not handed over yet, in row order, and tells every row.
  void finish() {
    archive::Statement rest =
        db_.prepare("SELECT rowid, state, local_path, sha256" + std::string(kMediaOrder));
    while (rest.step()) {
      const std::int64_t row = rest.integer(0);
      if ((scan_.flags.get(row) & (MediaFlags::kKept | MediaFlags::kFed)) != MediaFlags::kKept) {
        continue;
      }
      const Json values = rest.row_object();
      add(row, values.at("state"), values.at("local_path"), values.at("sha256"));
    }
    while (settle(true) || !pending_.jobs.empty()) {
    }
    if (told_ != scan_.kept) throw core::LookupError("photo rows changed while exported");
  }

 private:
  void hand_over() {
    copies_.give(std::move(pending_));
    pending_ = PhotoBatch();
    pending_.jobs.reserve(PhotoCopies::kBatch);
  }

  void learn(const PhotoBatch& batch) {
    for (std::size_t i = 0; i < batch.done; ++i) {
      const PhotoJob& job = batch.jobs[i];
      scan_.flags.set(job.row,
                      job.copied ? MediaFlags::kKnown | MediaFlags::kCopied : MediaFlags::kKnown);
    }
    if (batch.failure) {
      // A failed copy ends the export once the rows that can be told before it are told.
      tell();
      std::rethrow_exception(batch.failure);
    }
  }

  // Tells the rows in order up to the first whose outcome is not known yet.
  void tell() {
    for (;;) {
      if (!at_row_) {
        if (!tell_.step()) return;
        at_row_ = true;
      }
      const std::uint8_t flags = scan_.flags.get(tell_.integer(0));
      if ((flags & MediaFlags::kKept) == 0) {
        at_row_ = false;
        continue;
      }
      if ((flags & MediaFlags::kKnown) == 0) return;
      at_row_ = false;
      if ((flags & MediaFlags::kCopied) != 0) ++copied_;
      ++told_;
      if (progress_) {
        progress_("正在导出照片 " + std::to_string(told_) + "/" + std::to_string(scan_.kept) +
                  "；已写入 " + std::to_string(copied_) + " 张");
      }
    }
  }

  archive::Connection& db_;
  archive::Statement tell_;  // the rows in order; at the first one not told while at_row_
  bool at_row_ = false;
  MediaScan& scan_;
  const StatusCallback& progress_;
  PhotoBatch pending_;
  std::size_t told_ = 0;
  std::int64_t copied_ = 0;
  PhotoCopies copies_;  // last: its thread stops before the rest goes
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

  // A post's card comes in three pieces: up to its photos, its photos and the rest. The photos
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

  // One photo of a card: its copy, or the note that it has none (`local_path` null).
  static void photo(std::string& html, const Json& local_path) {
    if (local_path.is_string()) {
      const std::string path = core::html_escape(local_path.get_ref<const std::string&>());
      html += "<a href=\"" + path + "\"><img loading=\"lazy\" src=\"" + path + "\"></a>";
    } else {
      html += "<span>图片尚未保存</span>";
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

// Every post in the timeline's own order (dated posts newest first, then those without a time),
// one at a time, which the export keeps. The stored listings give it without reading every record
// and without holding every post; an archive without them is listed from its records.
class Posts {
 public:
  explicit Posts(archive::Connection& db) : stored_(read::StoredPosts::open(db)) {
    if (!stored_) listed_ = read::full_timeline(db, read::Detail::kListing).entries;
    archive::Statement count = db.prepare("SELECT count(*) FROM posts");
    count.step();
    if (size() != static_cast<std::size_t>(count.integer(0))) {
      throw core::LookupError("the timeline is missing posts of the archive");
    }
  }
  std::size_t size() const { return stored_ ? stored_->size() : listed_.size(); }
  std::optional<read::TimelineEntry> next() {
    if (stored_) return stored_->next();
    if (next_ == listed_.size()) return std::nullopt;
    return std::move(listed_[next_++]);
  }

 private:
  std::optional<read::StoredPosts> stored_;
  std::vector<read::TimelineEntry> listed_;
  std::size_t next_ = 0;
};

// A post's kept photo row as its card and its data.json row need it.
struct PostPhoto {
  std::int64_t row = 0;
  Json values;  // id, local_path, state, error, width, height; local_path null unless copied
};

// One post on its way out: its data.json row (written at once) and its card, whose photos are
// written once their rows' outcomes are known.
struct PostOut {
  Json row;  // id, source_id, content, published_at, created_at, category, author, comments, likes
  Json shown;  // the timeline post without the row's fields: what the viewer shows beside them
  std::vector<PostPhoto> photos;  // kept rows, ascending position
  std::string start;              // the card up to its photos
  std::string end;                // the card after them
  std::size_t bytes = 0;
};

// Each post's `posts` row and kept photo rows, read as the post is written.
class PostRows {
 public:
  PostRows(archive::Connection& db, const MediaFlags& flags)
      : post_(db.prepare(
            "SELECT id, source_id, content, published_at, created_at FROM posts WHERE id = ?")),
        photos_(db.prepare(
            "SELECT rowid, id, local_path, state, error, width, height, sha256 FROM media "
            "WHERE post_id = ? ORDER BY position")),
        flags_(flags) {}

  Json post(const std::string& id, std::size_t room) {
    post_.reset();
    post_.bind(1, id);
    if (!post_.step()) throw core::LookupError("post " + id + " is missing from the posts");
    return post_.row_object(room);
  }

  // The post's kept photo rows, each queued for the copier.
  std::vector<PostPhoto> photos(const std::string& id, PhotoFeed& feed) {
    std::vector<PostPhoto> kept;
    photos_.reset();
    photos_.bind(1, id);
    while (photos_.step()) {
      const std::int64_t row = photos_.integer(0);
      if ((flags_.get(row) & MediaFlags::kKept) == 0) continue;
      Json values = photos_.row_object();
      feed.add(row, values.at("state"), values.at("local_path"), values.at("sha256"));
      values.erase("rowid");
      values.erase("sha256");
      kept.push_back(PostPhoto{row, std::move(values)});
    }
    return kept;
  }

 private:
  archive::Statement post_;
  archive::Statement photos_;
  const MediaFlags& flags_;
};

// A larger page cache (16 MB) on the caller's connection while the export reads through it, put
// back after: each post's rows are looked up one post at a time, and SQLite's default of 2 MB read
// the same index and table pages from the file again and again.
class ExportCache {
 public:
  explicit ExportCache(archive::Connection& db) : db_(db) {
    archive::Statement size = db.prepare("PRAGMA cache_size");
    if (size.step()) before_ = size.integer(0);
    db.exec("PRAGMA cache_size = " + std::to_string(kKibibytes));
  }
  ~ExportCache() {
    try {
      db_.exec("PRAGMA cache_size = " + std::to_string(before_));
    } catch (const archive::DatabaseError&) {
      // The connection keeps the larger cache; nothing else depends on its size.
    }
  }
  ExportCache(const ExportCache&) = delete;
  ExportCache& operator=(const ExportCache&) = delete;

 private:
  static constexpr std::int64_t kKibibytes = -16 * 1024;  // negative: a size in KiB
  archive::Connection& db_;
  std::int64_t before_ = -2000;
};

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

  // Everything is read in this one read transaction, which stays open while the export writes,
  // so that the posts, their details and rows and the photo rows agree. Nothing is held for
  // every post or photo but a byte a photo row and each post's place in the order: posts and
  // rows are read as they are written.
  const ExportCache cache(db);
  archive::ReadTransaction transaction(db);
  MediaScan scan = scan_media(db);
  // The photos are copied on a second thread from here on, while the posts are read and the page
  // is written. Their messages go out on this thread in row order.
  PhotoFeed photos(db, scan, root, staging, progress);
  Posts posts(db);
  const std::size_t post_count = posts.size();
  if (scan.lands_on_page) photos.finish();

  Page page(root, staging);
  OutputFile html(staging / "index.html");
  OutputFile data(staging / "data.json");
  Viewer viewer(staging, root.filename().string());
  PostRows rows(db, scan.flags);

  // A card whose photo rows are not all known yet waits, with the cards after it, in `waiting`;
  // past kWaitingBytes of them this thread waits for the photos instead.
  constexpr std::size_t kWaitingBytes = std::size_t{16} << 20;
  std::deque<PostOut> waiting;
  std::size_t waiting_bytes = 0;
  const auto known = [&](const PostOut& post) {
    return std::all_of(post.photos.begin(), post.photos.end(),
                       [&](const PostPhoto& photo) { return photos.known(photo.row); });
  };
  std::string card;
  // Where a post is complete: its data.json row and its photo rows with their outcomes, in page
  // order. Its card goes into the page here.
  const auto finish = [&](PostOut& post) {
    card = std::move(post.start);
    for (PostPhoto& photo : post.photos) {
      Json& local_path = photo.values.at("local_path");
      if ((scan.flags.get(photo.row) & MediaFlags::kCopied) == 0) local_path = nullptr;
      Page::photo(card, local_path);
    }
    card += post.end;
    html.write(card);
    std::vector<ViewerPhoto> shown_photos;
    shown_photos.reserve(post.photos.size());
    for (const PostPhoto& photo : post.photos) {
      const Json& values = photo.values;
      shown_photos.push_back({core::text_or_empty(&values.at("id")), values.at("local_path"),
                              core::text_or_empty(&values.at("state")), values.at("error"),
                              values.at("width"), values.at("height")});
    }
    viewer.add(post.row, post.shown, shown_photos);
  };
  const auto write_waiting = [&] {
    while (!waiting.empty() && known(waiting.front())) {
      finish(waiting.front());
      waiting_bytes -= waiting.front().bytes;
      waiting.pop_front();
    }
  };
  const auto wait_for_photos = [&] {
    if (!photos.settle(true)) throw core::LookupError("a post's photo rows were never told");
    write_waiting();
  };

  html.write(Page::head());
  // json.dumps(indent=2) of {"posts": [...], "media": [...]}, element by element.
  data.write("{\n  \"posts\": [");
  bool first = true;
  read::DetailReader details(db);
  static constexpr const char* kAdded[] = {"category", "author", "comments", "likes"};
  while (std::optional<read::TimelineEntry> entry = posts.next()) {
    details.add(*entry);
    Json post = entry->to_json();
    entry.reset();
    const std::string& id = entry_id(post);
    PostOut out;
    out.photos = rows.photos(id, photos);
    page.card_start(out.start, post);
    page.card_end(out.end, post);
    out.row = rows.post(id, std::size(kAdded));
    for (const char* field : kAdded) out.row[field] = std::move(post.at(field));
    out.shown = std::move(post);
    const std::string text = nested_pretty(out.row, 4);
    data.write(first ? "\n" : ",\n");
    data.write(text);
    first = false;

    photos.settle(false);
    if (waiting.empty() && known(out)) {
      finish(out);
      continue;
    }
    // The row as a Json object takes several times its text; the viewer's share of the post
    // is smaller than the row.
    out.bytes = out.start.capacity() + out.end.capacity() + 6 * text.size();
    waiting_bytes += out.bytes;
    waiting.push_back(std::move(out));
    write_waiting();
    while (waiting_bytes > kWaitingBytes) wait_for_photos();
  }
  while (!waiting.empty()) wait_for_photos();
  html.write(Page::tail());
  html.close();
  photos.finish();

  const std::int64_t copied = photos.copied();
  send(progress, "正在生成 HTML：" + std::to_string(post_count) + " 条说说、" +
                     std::to_string(copied) + " 张照片…");
  // The kept rows once more, in the same order: data.json lists each, report.json the missing.
  data.write(first ? "],\n  \"media\": [" : "\n  ],\n  \"media\": [");
  OutputFile report(staging / "report.json");
  report.write("[");
  std::size_t missing = 0;
  Json missing_rows = Json::array();  // for the viewer: a few short texts a missing photo
  first = true;
  std::string columns;
  for (const char* column : MediaRow::kColumns) columns.append(", ").append(column);
  archive::Statement media = db.prepare("SELECT rowid" + columns + std::string(kMediaOrder));
  while (media.step()) {
    const std::uint8_t flags = scan.flags.get(media.integer(0));
    if ((flags & MediaFlags::kKept) == 0) continue;
    Json values = media.row_object();
    Json row = core::object_with_room(std::size(MediaRow::kColumns));
    for (const char* column : MediaRow::kColumns) row[column] = std::move(values.at(column));
    if ((flags & MediaFlags::kCopied) == 0) {
      row.at("local_path") = nullptr;
      const Json& error = row.at("error");
      const Json line{{"media_id", row.at("id")},
                      {"reason", core::is_empty(error) ? std::string("not_saved_or_invalid")
                                                       : core::text_or_empty(&error)}};
      report.write(missing == 0 ? "\n" : ",\n");
      report.write(nested_pretty(line, 2));
      missing_rows.push_back(line);
      ++missing;
    }
    data.write(first ? "\n" : ",\n");
    data.write(nested_pretty(row, 4));
    first = false;
  }
  data.write(first ? "]\n}" : "\n  ]\n}");
  data.close();
  report.write(missing == 0 ? "]" : "\n]");
  report.close();
  viewer.finish(missing_rows);
  missing_rows = Json();

  const Json manifest{
      {"version", 1}, {"posts", post_count}, {"media", scan.kept}, {"missing_media", missing}};
  write_file(staging / "manifest.json", core::dump_pretty(manifest));
  if (before_publish) before_publish(staging);

  rename_into_place(staging, destination);
  guard.release();
  send(progress, "导出完成：" + std::to_string(post_count) + " 条说说、" + std::to_string(copied) +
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
