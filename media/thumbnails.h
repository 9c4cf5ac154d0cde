// Display-size thumbnails of saved photos: one upright JPEG of at most 768 by 768 pixels per photo
// content, made once under a process-wide lock and then served from the account's thumbnails
// folder without any lock. The saved photo itself is only ever read.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::media {

inline constexpr int kThumbnailBox = 768;

// The thumbnail's name for a photo digest: digest + "-768-v1.jpg".
std::string thumbnail_name(std::string_view digest);

// The size a picture of `width` by `height` (upright) takes in the 768 by 768 box: unchanged when
// both sides fit, otherwise the longer side 768 and the shorter one rounded down or up, whichever
// keeps the aspect ratio closer (down on a tie), at least 1.
std::pair<int, int> thumbnail_size(int width, int height);

// The path of the thumbnail of the saved photo `source` in `directory`, made first when missing;
// `source` itself when `digest` is not 64 lower-case hex characters (empty when absent) or when no
// thumbnail can be made from the picture. Throws core::IOError only when `directory` cannot be
// created. Thread-safe.
std::filesystem::path thumbnail(const std::filesystem::path& source, std::string_view digest,
                                const std::filesystem::path& directory);

}  // namespace velmora::media
