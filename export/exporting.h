// The offline export: a self-contained folder (index.html, verified photo copies, cached emoji
// images, data.json, report.json, manifest.json) built in a hidden staging folder beside the
// destination and moved into place by one rename only when complete.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "archive/sqlite.h"
#include "archive/storage.h"

namespace velmora::exporting {

using StatusCallback = std::function<void(const std::string& message)>;

// Exports the archive of account folder `root`, read through `db` (read-only suffices), to
// `destination` ("~" expanded, made absolute and resolved) and gives the new folder's path.
// ValueError "Export outside the live archive" for a destination in the account folder,
// FileExistsError for an existing one, both before anything is written; any later failure
// removes the staging folder and propagates.
std::filesystem::path export_archive(const std::filesystem::path& root, archive::Connection& db,
                                     const std::filesystem::path& destination,
                                     const StatusCallback& progress = {});
inline std::filesystem::path export_archive(archive::Archive& archive,
                                            const std::filesystem::path& destination,
                                            const StatusCallback& progress = {}) {
  return export_archive(archive.root, archive.db, destination, progress);
}

}  // namespace velmora::exporting
