// The account folders of a data root: finding the archives on this machine without any login,
// summarising each for the account chooser, and remembering which one the user last chose.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace velmora::archive {

using core::Json;

// A directory directly in the data root whose name is all ASCII digits and that holds a regular
// file "archive.sqlite3".
bool is_account_folder(const std::filesystem::directory_entry& entry);

// The summaries {uin, nickname, posts, photos, modified} of every account folder, in ascending
// order of folder name as text. A folder that cannot be read is left out; a data root that
// cannot be listed fails (std::filesystem::filesystem_error).
Json profiles(const std::filesystem::path& root);

// The digit-named folders with an archive, sorted by name.
std::vector<std::string> account_choices(const std::filesystem::path& root);

// Stores `uin` as the remembered account in "selected-account.json", durably and never half
// written. Throws core::IOError when it cannot be written.
void remember(const std::filesystem::path& root, std::string_view uin);

// The remembered account when it is one of `choices`, else the first choice, else absent.
std::optional<std::string> selected(const std::filesystem::path& root,
                                    const std::vector<std::string>& choices);

// Writes "profile.json" ({"nickname", "uin"}) in the account folder, durably and never half
// written. Throws core::IOError when it cannot be written.
void write_profile(const std::filesystem::path& account, std::string_view nickname,
                   std::string_view uin);

}  // namespace velmora::archive
