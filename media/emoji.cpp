#include "media/emoji.h"

#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "media/image_check.h"
#include "protocol/endpoints.h"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One emoji file's lock and the time of its last failed fetch.
struct PathState {
  std::mutex lock;
  std::optional<Clock::time_point> failed_at;  // guarded by lock
};

// Process-wide: requests for one emoji wait for each other, different emoji proceed in parallel.
// Entries are never removed, so a reference to one stays valid without the guard.
struct EmojiState {
  std::mutex guard;
  std::map<std::string, PathState> paths;    // guarded by guard
  std::function<Clock::time_point()> clock;  // guarded by guard; test-only
};

// Never destroyed: a request thread may still be serving while the process exits.
EmojiState& emoji_state() {
  static EmojiState& state = *new EmojiState;
  return state;
}

Clock::time_point now() {
  std::function<Clock::time_point()> clock;
  {
    EmojiState& state = emoji_state();
    const std::lock_guard lock(state.guard);
    clock = state.clock;
  }
  return clock ? clock() : Clock::now();
}

// Symbolic links resolved, so that two spellings of one file share its lock.
std::string absolute_key(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, error);
  return (error ? absolute.lexically_normal() : resolved).string();
}

PathState& path_state(const std::string& key) {
  EmojiState& state = emoji_state();
  const std::lock_guard lock(state.guard);
  return state.paths.try_emplace(key).first->second;
}

bool is_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

void create_folder(const fs::path& directory) {
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) {
    throw core::IOError("cannot create the folder " + directory.string() + ": " + error.message());
  }
}

// Each byte resets the read time-out, so a host that trickles its answer would hold a local
// server's request thread for good: a whole fetch gets its connect time-out and this many read
// time-outs.
constexpr int kReadTimeoutsPerFetch = 3;

// One GET of a small image with the cache's limits: the body as sent, at most 512 KiB, statuses
// of 400 and above failing, the whole fetch within its deadline (NetworkError "ReadTimeout").
// Other statuses come back to the caller.
core::Response fetch_small(const std::string& url, const core::Params& params,
                           const core::ClientOptions& options, const char* too_large) {
  core::HttpClient client(options);
  core::RequestOptions request;
  request.params = params;
  request.max_bytes = kMaxCachedImageBytes;
  request.decode_content = false;
  const Clock::time_point deadline =
      Clock::now() + options.connect_timeout + kReadTimeoutsPerFetch * options.read_timeout;
  request.abort_check = [deadline] {
    if (Clock::now() >= deadline) throw core::NetworkError("图片下载超时", "ReadTimeout");
  };
  try {
    return client.get(url, request);
  } catch (const core::ResponseTooLarge&) {
    throw core::ValueError(too_large);
  }
}

core::ClientOptions options_with(std::chrono::milliseconds read_timeout) {
  core::ClientOptions options;
  options.connect_timeout = 3s;
  options.read_timeout = read_timeout;
  return options;
}

}  // namespace

std::optional<std::string> emoji_code(std::string_view code) {
  if (code.size() < 2 || code.size() > 9 || (code[0] != 'e' && code[0] != 'E')) return std::nullopt;
  if (!core::all_digits(code.substr(1))) return std::nullopt;
  std::string lowered(code);
  lowered[0] = 'e';
  return lowered;
}

std::optional<fs::path> get_emoji(std::string_view code, const fs::path& directory) {
  return get_emoji(code, directory, options_with(5s));
}

std::optional<fs::path> get_emoji(std::string_view code, const fs::path& directory,
                                  const core::ClientOptions& options) {
  const std::optional<std::string> lowered = emoji_code(code);
  if (!lowered) throw core::ValueError("Invalid QQ emoji code");
  const fs::path target = directory / (*lowered + ".gif");
  PathState& state = path_state(absolute_key(target));
  const std::lock_guard lock(state.lock);

  if (is_file(target)) return target;
  if (state.failed_at && now() - *state.failed_at < kEmojiRetryAfter) return std::nullopt;
  try {
    const core::Response response = fetch_small(
        "https://" + std::string(protocol::EMOJI_HOST) + "/qzone/em/" + *lowered + ".gif", {},
        options, "Emoji too large");
    if (response.status != 200) throw core::ValueError("Emoji unavailable");
    validate_image(response.body);
    create_folder(directory);
    core::write_atomically(target, response.body, core::Durability::kCache,
                           core::Access::kOwnerOnly);
    return target;
  } catch (const core::Error&) {
    // Network, status, size, image and file failures alike: absent for a while.
  }
  state.failed_at = now();
  return std::nullopt;
}

fs::path get_avatar(const fs::path& data_root, std::string_view uin) {
  return get_avatar(data_root, uin, options_with(4s));
}

fs::path get_avatar(const fs::path& data_root, std::string_view uin,
                    const core::ClientOptions& options) {
  if (uin.size() > 15 || !core::all_digits(uin)) {
    throw core::ValueError("Invalid QQ number");
  }
  const fs::path directory = data_root / "avatars";
  create_folder(directory);
  const std::string name(uin);
  const fs::path target = directory / (name + ".img");
  if (is_file(target)) return target;

  const core::Response response =
      fetch_small("https://" + std::string(protocol::AVATAR_HOST) + "/g",
                  {{"b", "qq"}, {"nk", name}, {"s", "100"}}, options, "Avatar too large");
  validate_image(response.body);
  core::write_atomically(target, response.body, core::Durability::kCache, core::Access::kOwnerOnly);
  return target;
}

void set_emoji_clock_for_testing(std::function<Clock::time_point()> now) {
  EmojiState& state = emoji_state();
  const std::lock_guard lock(state.guard);
  state.clock = std::move(now);
}

}  // namespace velmora::media
