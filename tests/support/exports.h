// Export folders as a test plants them in a data root's exports/: the files that make a folder an
// export (index.html, manifest.json and, when asked, the marker and a photo), without an archive.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "export/export_folders.h"

namespace velmora::testing {

struct PlantedExport {
  int posts = 3;
  int media = 2;
  int missing = 1;
  std::optional<std::string> marker;  // the account the marker names; absent: no marker
  bool manifest = true;
  bool viewer = false;  // a viewer page beside index.html

  PlantedExport& counts(int new_posts, int new_media, int new_missing) {
    posts = new_posts;
    media = new_media;
    missing = new_missing;
    return *this;
  }
  PlantedExport& marked(std::string account) {
    marker = std::move(account);
    return *this;
  }
  PlantedExport& without_manifest() {
    manifest = false;
    return *this;
  }
  PlantedExport& with_viewer() {
    viewer = true;
    return *this;
  }
};

// Makes `data_root`/exports/`name` with what `what` asks for and gives its path.
inline std::filesystem::path plant_export(const std::filesystem::path& data_root,
                                          const std::string& name, const PlantedExport& what = {}) {
  const std::filesystem::path folder = data_root / "exports" / name;
  std::filesystem::create_directories(folder / "media");
  std::ofstream(folder / "index.html") << "<!doctype html><title>" << name << "</title>";
  std::ofstream(folder / "media" / "photo.jpg") << std::string(5000, 'x');
  if (what.manifest) {
    std::ofstream(folder / "manifest.json")
        << core::dump_pretty(core::Json{{"version", 1},
                                        {"posts", what.posts},
                                        {"media", what.media},
                                        {"missing_media", what.missing}});
  }
  if (what.marker) exporting::write_marker(folder, *what.marker);
  if (what.viewer) {
    std::ofstream(folder / std::string(exporting::kViewerPage))
        << "<!doctype html><title>v</title>";
  }
  return folder;
}

}  // namespace velmora::testing
