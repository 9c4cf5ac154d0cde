// The service's emoji images and QQ avatars, fetched once without credentials, validated as images
// and kept on disk for good. Emoji fetches are serialised per file and a failed one is not retried
// for 60 seconds; avatars are fetched again after any failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/net.h"

namespace velmora::media {

inline constexpr std::size_t kMaxCachedImageBytes = 524'288;  // 512 KiB, emoji and avatars alike
inline constexpr std::chrono::seconds kEmojiRetryAfter{60};

// The emoji code in lower case when `code` is "e" followed by 1 to 8 decimal digits in either
// case; nullopt otherwise.
std::optional<std::string> emoji_code(std::string_view code);

// The path of the cached image of emoji `code` in `directory` (code lower-cased, ".gif"),
// fetched from EMOJI_HOST first when missing. nullopt when it is not cached and cannot be fetched
// now: after a failed fetch the code is not requested again for 60 seconds. Throws only
// core::ValueError "Invalid QQ emoji code", for anything but an emoji code. Thread-safe.
// Connections follow the environment's NetSettings, with 3 s to connect and 5 s to wait for data,
// and a fetch ends after its connect time-out and three read time-outs however the host sends
// (18 s); tests give their own `options`.
std::optional<std::filesystem::path> get_emoji(std::string_view code,
                                               const std::filesystem::path& directory);
std::optional<std::filesystem::path> get_emoji(std::string_view code,
                                               const std::filesystem::path& directory,
                                               const core::ClientOptions& options);

// The path of avatar `uin` ("avatars/<uin>.img" in `data_root`), fetched from AVATAR_HOST first
// when missing; a cached avatar is never refreshed. Throws core::ValueError unless `uin` is 1 to
// 15 decimal digits, and the core::Error of any failure of the fetch, the image check or the write
// (core::IOError for the file system); nothing is remembered, so the next call tries again.
// Thread-safe. Connections follow the environment's NetSettings, with 3 s to connect and 4 s to
// wait for data, and a fetch ends after its connect time-out and three read time-outs however the
// host sends (15 s); tests give their own `options`.
std::filesystem::path get_avatar(const std::filesystem::path& data_root, std::string_view uin);
std::filesystem::path get_avatar(const std::filesystem::path& data_root, std::string_view uin,
                                 const core::ClientOptions& options);

// Test-only: the monotonic clock of the emoji failure memory; an empty function restores
// std::chrono::steady_clock::now.
void set_emoji_clock_for_testing(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace velmora::media
