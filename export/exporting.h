// The offline export: a self-contained folder (index.html, verified photo copies, cached emoji
// images, data.json, report.json, manifest.json) built in a hidden staging folder beside the
// destination and moved into place by one rename only when complete.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "archive/sqlite.h"
#include "archive/storage.h"

namespace velmora::exporting {

using StatusCallback = std::function<void(const std::string& message)>;

// The refusal of a destination in the account folder: an export of the live archive must lie
// outside it.
inline constexpr std::string_view kInsideArchive =
    "Export destination must be outside the live archive";

// Exports the archive of account folder `root`, read through `db` (read-only suffices), to
// `destination` ("~" expanded, made absolute and resolved) and gives the new folder's path.
// ValueError kInsideArchive for a destination in the account folder,
// FileExistsError for an existing one, both before anything is written; any later failure
// removes the staging folder and propagates (file system failures as IOError). `progress` gets
// each status message; an exception it throws fails the export like any other.
// Called with the staging folder once the export's own files are in it, before the folder takes
// its final name: what it writes there appears with the export, whole, or not at all (a run's
// report). What it throws fails the export like any other failure.
using BeforePublish = std::function<void(const std::filesystem::path& staging)>;

std::filesystem::path export_archive(const std::filesystem::path& root, archive::Connection& db,
                                     const std::filesystem::path& destination,
                                     const StatusCallback& progress = {},
                                     const BeforePublish& before_publish = {});
inline std::filesystem::path export_archive(archive::Archive& archive,
                                            const std::filesystem::path& destination,
                                            const StatusCallback& progress = {},
                                            const BeforePublish& before_publish = {}) {
  return export_archive(archive.root, archive.db, destination, progress, before_publish);
}

// Test-only: called with the path of every file the export is about to write into its staging
// folder (photos, emoji, index.html, the JSON files); a hook that throws makes that write fail.
// Empty by default. Photos are copied on a thread of their own, so the hook may be called from
// two threads at once. Not synchronised: set it only while no export runs.
using WriteHook = std::function<void(const std::filesystem::path& file)>;
void set_write_hook_for_testing(WriteHook hook);

}  // namespace velmora::exporting
