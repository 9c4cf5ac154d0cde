// Start-up of the application: where the data root is and where the front end's files are.
#pragma once

#include <filesystem>

namespace velmora::app {

// The data root: VELMORA_DATA_DIR when set and not empty ("~" expanded, absolute, links
// resolved); else the "archive_root" of ui/local-config.json when that folder exists, as
// written; else the platform folder (macOS ~/Library/Application Support/Velmora, elsewhere
// $XDG_DATA_HOME/Velmora, by default ~/.local/share/Velmora).
std::filesystem::path data_root();

// The folder of the front end: "ui" beside the executable (a build tree), else the installed one
// (../share/velmora/ui).
std::filesystem::path ui_dir();

}  // namespace velmora::app
