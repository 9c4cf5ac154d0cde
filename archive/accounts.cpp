#include "archive/accounts.h"

#include <sys/stat.h>

#include <algorithm>

#include "archive/sqlite.h"
#include "archive/storage.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace velmora::archive {
namespace {

namespace fs = std::filesystem;

// How long a query waits on a locked database before it fails. Folders are summarised one after
// another, so a locked one can hold up the whole listing.
constexpr std::chrono::milliseconds kProfileBusyTimeout{2000};

// Modification time in seconds since the epoch, with fraction; absent when the file is missing.
std::optional<double> modified_time(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

Json summary(const fs::path& folder, const std::string& uin) {
  Json profile = Json::object();
  const fs::path profile_file = folder / "profile.json";
  if (fs::exists(profile_file)) {
    profile = core::parse_json(core::read_file(profile_file));
    if (!profile.is_object()) throw core::ValueError("profile.json is not an object");
  }
  // Times first: a read-only connection leaves an empty journal behind, and its time would be
  // the time of this very listing. Only a journal holding pages tells of a later write.
  const fs::path archive_file = folder / kArchiveFile;
  const std::optional<double> db_time = modified_time(archive_file);
  if (!db_time) throw core::IOError("archive vanished");
  double modified = *db_time;
  const fs::path wal_file = folder / (std::string(kArchiveFile) + "-wal");
  std::error_code error;
  if (fs::file_size(wal_file, error) > 0 && !error) {
    modified = std::max(modified, modified_time(wal_file).value_or(modified));
  }

  std::int64_t posts = 0;
  std::int64_t photos = 0;
  {
    Connection db(archive_file, Access::ReadOnly, kProfileBusyTimeout);
    posts = db.row("SELECT count(*) AS n FROM posts")->at("n").get<std::int64_t>();
    photos = db.row("SELECT count(*) AS n FROM media WHERE state = 'saved'")
                 ->at("n")
                 .get<std::int64_t>();
  }

  const Json* nickname = core::member(profile, "nickname");
  return Json{{"uin", uin},
              {"nickname", core::is_empty(nickname) ? Json(uin) : Json(core::text_of(*nickname))},
              {"posts", posts},
              {"photos", photos},
              {"modified", modified}};
}

}  // namespace

bool is_account_folder(const fs::directory_entry& entry) {
  std::error_code error;
  return core::all_digits(entry.path().filename().string()) && entry.is_directory(error) &&
         fs::is_regular_file(entry.path() / kArchiveFile, error);
}

std::vector<std::string> account_choices(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code error;
  if (!fs::is_directory(root, error)) return names;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    if (is_account_folder(entry)) names.push_back(entry.path().filename().string());
  }
  // Text order, not numeric: "10" sorts before "9".
  std::sort(names.begin(), names.end());
  return names;
}

Json profiles(const fs::path& root) {
  Json out = Json::array();
  for (const std::string& uin : account_choices(root)) {
    try {
      out.push_back(summary(root / uin, uin));
    } catch (const std::exception&) {
      // One unreadable folder (broken profile, damaged or busy database) never hides the others.
    }
  }
  return out;
}

void remember(const fs::path& root, std::string_view uin) {
  fs::create_directories(root);
  core::write_atomically(root / "selected-account.json",
                         core::dump_ascii(Json{{"uin", std::string(uin)}}),
                         core::Durability::kDurable, core::Access::kShared,
                         // One name, so that the next choice takes over what a crash left.
                         {.prefix = "selected-account", .suffix = ".tmp", .unique = false});
}

std::optional<std::string> selected(const fs::path& root, const std::vector<std::string>& choices) {
  try {
    const Json saved = core::parse_json(core::read_file(root / "selected-account.json"));
    const Json* uin = saved.is_object() ? core::member(saved, "uin") : nullptr;
    if (uin && uin->is_string() &&
        std::find(choices.begin(), choices.end(), uin->get<std::string>()) != choices.end()) {
      return uin->get<std::string>();
    }
  } catch (const std::exception&) {
    // A missing or broken choice falls back to the first account.
  }
  if (choices.empty()) return std::nullopt;
  return choices.front();
}

void write_profile(const fs::path& account, std::string_view nickname, std::string_view uin) {
  fs::create_directories(account);
  core::write_atomically(
      account / "profile.json",
      core::dump_line(Json{{"nickname", std::string(nickname)}, {"uin", std::string(uin)}}),
      core::Durability::kDurable, core::Access::kShared,
      {.prefix = {}, .suffix = ".part", .unique = false});
}

}  // namespace velmora::archive
