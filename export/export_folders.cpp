/*
 * Recognises, lists, measures and removes the export folders under "exports" in the data root.
 * Every lookup goes through examine, which judges the name, the folder, its manifest and its owner
 * in that order and fills an ExportFolder only once all of them pass; list_exports skips what it
 * refuses, while find_export and remove_export throw its reason as a ValueError. The size on disk
 * is added afterwards, because it takes a walk of the whole tree. Removal renames the folder to a
 * hidden name first and then empties it through directory descriptors, so a half-removed export is
 * not listed and a later removal can finish it.
 */
#include "export/export_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <tuple>
#include <utility>

#include "core/crypto.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/time.h"

namespace velmora::exporting {
namespace {

namespace fs = std::filesystem;
using core::Json;

// What a removal is renamed to before it is taken apart: hidden, and no export's form.
constexpr std::string_view kRemovingPrefix = ".velmora-removing-";

// True for an empty text, so callers check the length before relying on it.
bool all_of(std::string_view text, bool (*accept)(char)) {
  return std::all_of(text.begin(), text.end(), accept);
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f');
}

// Expects digits only, already checked by the caller; the fields passed in have at most four, so
// the int cannot overflow.
int number(std::string_view digits) {
  int value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value;
}

// "%Y%m%d-%H%M%S" read as the machine's local time, as a bookkeeping time; absent for fields
// that name no time.
std::optional<std::string> name_time(std::string_view stamp) {
  // The length is tested first, which makes the fixed positions below valid: in "20240131-154500"
  // the dash is at index 8 and the time starts at 9.
  if (stamp.size() != 15 || stamp[8] != '-' || !all_of(stamp.substr(0, 8), is_digit) ||
      !all_of(stamp.substr(9), is_digit)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{year{number(stamp.substr(0, 4))},
                            month{static_cast<unsigned>(number(stamp.substr(4, 2)))},
                            day{static_cast<unsigned>(number(stamp.substr(6, 2)))}};
  const int hour = number(stamp.substr(9, 2));
  const int minute = number(stamp.substr(11, 2));
  const int second = number(stamp.substr(13, 2));
  // Second 60 is let through and carries over in the sum below: "20240131-235960" becomes
  // 2024-02-01 00:00:00 local time. A date such as 20240230 fails date.ok().
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const core::Micros wall = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  try {
    return core::format_bookkeeping(core::local_to_utc(wall));
  } catch (const core::ValueError&) {
    return std::nullopt;
  }
}

// The status of `path` itself (a link is a link), or not_found when it cannot be read.
fs::file_status own_status(const fs::path& path) {
  // The error_code overload keeps a failed lookup from throwing, so a path that may not be read
  // looks the same to callers as one that does not exist.
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  return error ? fs::file_status(fs::file_type::not_found) : status;
}

// The JSON object in regular file `path` (never a link), or absent.
std::optional<Json> object_file(const fs::path& path) {
  if (own_status(path).type() != fs::file_type::regular) return std::nullopt;
  try {
    Json value = core::parse_json(core::read_file(path));
    if (value.is_object()) return value;
  } catch (const core::Error&) {
  }
  return std::nullopt;
}

std::optional<std::int64_t> count_of(const Json& manifest, const char* key) {
  const auto member = manifest.find(key);
  if (member == manifest.end() || !member->is_number_integer()) return std::nullopt;
  const std::int64_t value = member->get<std::int64_t>();
  return value >= 0 ? std::optional(value) : std::nullopt;
}

// The space the tree at `folder` takes: allocated blocks of every entry, links counted as links
// and files with several names once. Iterative; entries that cannot be read count nothing.
std::uintmax_t bytes_on_disk(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::set<std::pair<dev_t, ino_t>> seen;
  const auto add = [&](const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    // A file with several hard links is counted at its first name only, recognised by device and
    // inode. Folders are left out of this because their link count can exceed one without a second
    // name.
    if (info.st_nlink > 1 && !S_ISDIR(info.st_mode) &&
        !seen.emplace(info.st_dev, info.st_ino).second) {
      return;
    }
    // st_blocks counts units of 512 bytes whatever the file system's own block size: 8 blocks are
    // 4096 bytes.
    total += static_cast<std::uintmax_t>(info.st_blocks) * 512u;
  };
  // The iterator yields only what lies below the folder, so the folder's own blocks are added
  // here.
  add(folder);
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  // An error while advancing ends the walk, and the total reached so far is returned.
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    add(it->path());
  }
  return total;
}

// Why export `name` of `uin` is not one to touch, or empty when it is one; fills `out`.
std::string_view examine(const fs::path& data_root, std::string_view uin, std::string_view name,
                         ExportFolder& out) {
  // This check must come before any path is built: a name that parses holds only digits,
  // lower-case letters and dashes, so joining it to "exports" cannot lead elsewhere through "/" or
  // "..".
  const std::optional<ExportName> parsed = parse_export_name(name);
  if (!parsed) return kNotAnExportName;
  const fs::path exports = data_root / "exports";
  if (own_status(exports).type() != fs::file_type::directory) return kNoSuchExport;
  const fs::path folder = exports / std::string(name);
  const fs::file_type type = own_status(folder).type();
  if (type == fs::file_type::not_found) return kNoSuchExport;
  if (type != fs::file_type::directory) return kNotAFolder;
  const std::optional<Json> manifest = object_file(folder / "manifest.json");
  if (!manifest) return kNoManifest;
  const std::optional<std::int64_t> posts = count_of(*manifest, "posts");
  const std::optional<std::int64_t> media = count_of(*manifest, "media");
  const std::optional<std::int64_t> missing = count_of(*manifest, "missing_media");
  if (!posts || !media || !missing) return kNoManifest;

  // A run's name names the account, a marker does too; where the two disagree the export is
  // no one's.
  const std::optional<Json> marker = object_file(folder / std::string(kMarkerFile));
  std::optional<std::string> marked;
  if (marker) {
    const auto account = marker->find("account");
    if (account != marker->end() && account->is_string()) marked = account->get<std::string>();
  }
  // A desktop name carries no account, so only its marker can give it an owner. A run without a
  // marker belongs to the account in its name; a run named for 123 with a marker for 456 gets no
  // owner and is refused for both.
  std::optional<std::string> owner = marked;
  if (parsed->kind == ExportKind::kRun) {
    owner = !marked || *marked == parsed->account ? std::optional(parsed->account) : std::nullopt;
  }
  // The test for an empty uin matters because a marker holding an empty account would otherwise
  // match it.
  if (uin.empty() || !owner || *owner != uin) return kOtherAccount;

  out.name = std::string(name);
  out.folder = folder;
  out.kind = parsed->kind;
  out.created_at = parsed->created_at;
  out.posts = *posts;
  // With 10 media and 3 missing this gives 7; a manifest that reports more missing than media
  // gives 0 rather than a negative count.
  out.photos = std::max<std::int64_t>(*media - *missing, 0);
  out.missing_photos = *missing;
  out.index = folder / "index.html";
  if (own_status(folder / std::string(kViewerPage)).type() == fs::file_type::regular) {
    out.viewer = folder / std::string(kViewerPage);
  }
  return {};
}

// Reads errno, so it has to be called while errno still holds the failed call's code.
[[noreturn]] void fail(const std::string& what) {
  throw core::IOError(what + ": " + std::strerror(errno));
}

// O_NOFOLLOW together with O_DIRECTORY makes the open fail on a link or a plain file. The result
// may therefore be closed, and callers test is_open.
core::Fd open_folder_at(int parent, const char* name) {
  return core::Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes folder `name` in `parent` with everything below it. No link is followed (a link is
// removed as the entry it is) and no recursion: the walk goes down one folder at a time and back
// up through "..", holding two descriptors at most, so the tree's depth costs only its names.
void remove_tree_at(int parent, const std::string& name, const std::string& shown) {
  // For a folder holding file x and folder b with file y: the first pass may unlink x and stop at
  // b, the next empties b, the walk goes up and removes b, and a fresh pass over the top finds
  // nothing and ends the loop.
  core::Fd current = open_folder_at(parent, name.c_str());
  if (!current.is_open()) fail("cannot open " + shown);
  std::vector<std::string> below;  // the names from `name` down to `current`
  for (;;) {
    // closedir also closes the descriptor given to fdopendir, so the listing gets a copy and
    // `current` stays open for the calls relative to it.
    const int copy = ::dup(current.get());
    DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (listing == nullptr) {
      if (copy >= 0) ::close(copy);
      fail("cannot list " + shown);
    }
    ::rewinddir(listing);  // the copy shares the position of an earlier pass
    std::optional<std::string> folder;
    int error = 0;
    while (dirent* entry = ::readdir(listing)) {
      const std::string_view entry_name = entry->d_name;
      if (entry_name == "." || entry_name == "..") continue;
      struct stat info {};
      if (::fstatat(current.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry that vanished since it was listed is already gone, which is all the removal
        // wants.
        if (errno == ENOENT) continue;
        error = errno;
        break;
      }
      if (S_ISDIR(info.st_mode)) {
        // The name is copied because the entry's memory is not valid after closedir. The pass
        // stops here and the rest of this folder is handled when the walk comes back up.
        folder = std::string(entry_name);
        break;
      }
      if (::unlinkat(current.get(), entry->d_name, 0) != 0 && errno != ENOENT) {
        error = errno;
        break;
      }
    }
    ::closedir(listing);
    // closedir may overwrite errno, so the saved code is put back before fail reads it.
    if (error != 0) {
      errno = error;
      fail("cannot remove an entry of " + shown);
    }
    if (folder) {
      core::Fd child = open_folder_at(current.get(), folder->c_str());
      if (!child.is_open()) fail("cannot open a folder of " + shown);
      below.push_back(std::move(*folder));
      current = std::move(child);
      continue;
    }
    // Nothing left in this folder and no names below the top: `current` is the top folder itself,
    // which is removed through `parent` after the loop.
    if (below.empty()) break;
    core::Fd up = open_folder_at(current.get(), "..");
    if (!up.is_open()) fail("cannot go back up in " + shown);
    // A folder can only be removed by name from its parent, and only when empty, hence the step up
    // before this call.
    if (::unlinkat(up.get(), below.back().c_str(), AT_REMOVEDIR) != 0) {
      fail("cannot remove a folder of " + shown);
    }
    below.pop_back();
    current = std::move(up);
  }
  current.close();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) fail("cannot remove " + shown);
}

}  // namespace

// Records the owner that examine later reads from "account"; a desktop export without this file is
// listed for nobody.
void write_marker(const fs::path& folder, std::string_view uin) {
  const Json marker = {{"account", std::string(uin)}, {"created_at", core::now()}};
  core::write_atomically(folder / std::string(kMarkerFile), core::dump_pretty(marker),
                         core::Durability::kDurable);
}

// Accepts two forms, such as "desktop-20240131-154500-0a1b" and "12345-20240131-154500-0a1b2c":
// the second starts with an account of 1 to 20 digits and ends in six hex digits instead of four.
// Hex must be lower case, and a stamp that names no real time rejects the whole name.
std::optional<ExportName> parse_export_name(std::string_view name) {
  constexpr std::string_view kDesktop = "desktop-";
  ExportName out;
  std::string_view stamp;
  if (name.starts_with(kDesktop)) {
    const std::string_view rest = name.substr(kDesktop.size());
    // Stamp, dash and suffix add up to an exact length, so rest[15] and the substr calls stay in
    // range.
    if (rest.size() != 15 + 1 + 4 || rest[15] != '-' || !all_of(rest.substr(16), is_hex)) {
      return std::nullopt;
    }
    out.kind = ExportKind::kDesktop;
    stamp = rest.substr(0, 15);
  } else {
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 20 ||
        !all_of(name.substr(0, dash), is_digit)) {
      return std::nullopt;
    }
    const std::string_view rest = name.substr(dash + 1);
    if (rest.size() != 15 + 1 + 6 || rest[15] != '-' || !all_of(rest.substr(16), is_hex)) {
      return std::nullopt;
    }
    out.kind = ExportKind::kRun;
    out.account = std::string(name.substr(0, dash));
    stamp = rest.substr(0, 15);
  }
  std::optional<std::string> created = name_time(stamp);
  if (!created) return std::nullopt;
  out.created_at = std::move(*created);
  return out;
}

Json ExportFolder::to_json() const {
  return Json{{"name", name},
              {"kind", kind == ExportKind::kRun ? "run" : "desktop"},
              {"created_at", created_at},
              {"posts", posts},
              {"photos", photos},
              {"missing_photos", missing_photos},
              {"bytes", bytes},
              {"index", index.string()},
              {"viewer", viewer ? Json(viewer->string()) : Json(nullptr)}};
}

std::vector<ExportFolder> list_exports(const fs::path& data_root, std::string_view uin) {
  std::vector<ExportFolder> out;
  const fs::path exports = data_root / "exports";
  if (own_status(exports).type() != fs::file_type::directory) return out;
  std::error_code error;
  for (fs::directory_iterator it(exports, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    ExportFolder folder;
    // Refused entries, including other accounts' exports and hidden removal folders, are passed
    // over silently and before the costly size walk.
    if (!examine(data_root, uin, name, folder).empty()) continue;
    folder.bytes = bytes_on_disk(folder.folder);
    out.push_back(std::move(folder));
  }
  // Newest first, with equal times ordered by name descending. Comparing the texts orders by time
  // because all are UTC in one format, and name stamps have whole seconds, so none has a fraction.
  std::sort(out.begin(), out.end(), [](const ExportFolder& a, const ExportFolder& b) {
    return std::tie(b.created_at, b.name) < std::tie(a.created_at, a.name);
  });
  return out;
}

ExportFolder find_export(const fs::path& data_root, std::string_view uin, std::string_view name) {
  ExportFolder folder;
  const std::string_view refusal = examine(data_root, uin, name, folder);
  if (!refusal.empty()) throw core::ValueError(std::string(refusal));
  folder.bytes = bytes_on_disk(folder.folder);
  return folder;
}

void remove_export(const fs::path& data_root, std::string_view uin, std::string_view name) {
  ExportFolder folder;
  const std::string_view refusal = examine(data_root, uin, name, folder);
  if (!refusal.empty()) throw core::ValueError(std::string(refusal));
  const fs::path exports = data_root / "exports";
  core::Fd parent(::open(exports.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent.is_open()) fail("cannot open " + exports.string());

  // What an earlier removal left when its process ended half-way.
  std::error_code ignored;
  // Runs only after the requested export has passed its checks, and covers leftovers of any
  // account.
  for (fs::directory_iterator it(exports, ignored), end; !ignored && it != end;
       it.increment(ignored)) {
    const std::string leftover = it->path().filename().string();
    if (leftover.starts_with(kRemovingPrefix) &&
        own_status(it->path()).type() == fs::file_type::directory) {
      // A leftover that still cannot be removed must not stop the removal asked for now; it stays
      // for a later attempt.
      try {
        remove_tree_at(parent.get(), leftover, it->path().string());
      } catch (const core::IOError&) {
      }
    }
  }

  // The random part keeps the new name apart from leftovers that could not be removed.
  const std::string hidden = std::string(kRemovingPrefix) + core::random_hex(8);
  // One rename inside the same folder takes the export out of view in a single step, since the
  // hidden name does not parse as an export name.
  if (::renameat(parent.get(), folder.name.c_str(), parent.get(), hidden.c_str()) != 0) {
    fail("cannot remove " + folder.folder.string());
  }
  // The folder may have been swapped for a link between the checks and the rename: then it goes
  // back under its name, untouched.
  struct stat info {};
  if (::fstatat(parent.get(), hidden.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(info.st_mode)) {
    ::renameat(parent.get(), hidden.c_str(), parent.get(), folder.name.c_str());
    throw core::ValueError(std::string(kNotAFolder));
  }
  // Works on the hidden name but passes the original path, so error messages name the folder the
  // user knows.
  remove_tree_at(parent.get(), hidden, folder.folder.string());
}

// Prefers the viewer page when it is a regular file, not a link; the index path is returned
// without checking that it exists.
fs::path page_to_open(const fs::path& folder) {
  const fs::path viewer = folder / std::string(kViewerPage);
  if (own_status(viewer).type() == fs::file_type::regular) return viewer;
  return folder / "index.html";
}

}  // namespace velmora::exporting
