// The exports of the data root's exports/ folder as a person manages them: which belong to an
// account, what each holds and costs on disk, which page to open, and the removal of one, refused
// for anything the export itself did not make.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "export/viewer.h"

namespace velmora::exporting {

// The marker an export made by the application carries beside its page: {"account": QQ number,
// "created_at": bookkeeping time}. It ties a "desktop-…" folder, whose name names no account, to
// the account it was exported from.
inline constexpr std::string_view kMarkerFile = "velmora-export.json";

// The refusals of remove_export, as the user reads them.
inline constexpr std::string_view kNotAnExportName = "这不是 Velmora 导出文件夹的名字";
inline constexpr std::string_view kNoSuchExport = "没有找到这个导出";
inline constexpr std::string_view kNotAFolder = "这个导出不是普通文件夹（可能是链接），不会删除";
inline constexpr std::string_view kNoManifest =
    "这个文件夹里没有 manifest.json，不是完整的导出，不会删除";
inline constexpr std::string_view kOtherAccount = "这个导出不属于当前档案账号，不会删除";

// Writes the marker for account `uin` into `folder` (an export's staging folder, through its
// before_publish, so that the marker appears with the export or not at all). Throws IOError.
void write_marker(const std::filesystem::path& folder, std::string_view uin);

// How the name of an export folder tells where it came from.
enum class ExportKind {
  kRun,      // "<QQ>-%Y%m%d-%H%M%S-<6 of the job's hex>": the end of a collection run
  kDesktop,  // "desktop-%Y%m%d-%H%M%S-<4 hex>": an export asked for in the window or terminal
};

// What the name of an export folder says; absent for any other name (staging folders included).
struct ExportName {
  ExportKind kind = ExportKind::kRun;
  std::string account;     // the run's QQ number; empty for a desktop export
  std::string created_at;  // the local time of the name as a bookkeeping (UTC) time
};
std::optional<ExportName> parse_export_name(std::string_view name);

struct ExportFolder {
  std::string name;
  std::filesystem::path folder;
  ExportKind kind = ExportKind::kRun;
  std::string created_at;   // bookkeeping (UTC) time of the export
  std::int64_t posts = 0;   // manifest.json's "posts"
  std::int64_t photos = 0;  // manifest.json's "media" less its "missing_media"
  std::int64_t missing_photos = 0;
  std::uintmax_t bytes = 0;  // on disk: allocated blocks of every entry, links not followed
  std::filesystem::path index;
  std::optional<std::filesystem::path> viewer;  // present when the folder holds kViewerPage

  // {name, kind "run"|"desktop", created_at, posts, photos, missing_photos, bytes, index, viewer}
  // with viewer null when absent.
  core::Json to_json() const;
};

// The exports of account `uin` in `data_root`/exports, the newest first: folders (not links)
// whose name has the export form, that hold a readable manifest.json, and that are provably the
// account's (a run's name, or the marker; where name and marker disagree, no one's). Never throws
// for a folder it cannot read: that one is left out.
std::vector<ExportFolder> list_exports(const std::filesystem::path& data_root,
                                       std::string_view uin);

// The export `name` of account `uin`, as list_exports sees it; ValueError with one of the
// refusals above when `name` is not such an export.
ExportFolder find_export(const std::filesystem::path& data_root, std::string_view uin,
                         std::string_view name);

// Removes export `name` of account `uin` with everything in it, never following a link: it is
// first renamed to a hidden name in exports/ (so no half-removed export is ever listed), then
// taken apart entry by entry. ValueError with one of the refusals above, before anything changes,
// unless find_export accepts it; IOError when the file system refuses.
void remove_export(const std::filesystem::path& data_root, std::string_view uin,
                   std::string_view name);

// The page to open of the export in `folder`: the viewer when there is one, else index.html.
std::filesystem::path page_to_open(const std::filesystem::path& folder);

}  // namespace velmora::exporting
