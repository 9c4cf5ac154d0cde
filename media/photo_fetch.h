// Getting a photo's bytes and keeping them: which URLs count as a photo origin, the bounded HTTPS
// fetch from the photo hosts, the failure reasons of an attempt, and the durable write of a
// picture under its content-derived name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/net.h"

namespace velmora::media {

inline constexpr std::size_t kMaxMediaBytes = 26'214'400;  // 25 MiB

// "media_http_error": a photo host answered another status than 200. A ValueError like every
// refusal (the slot's `error` keeps saying "ValueError"); the status goes into its failure reasons.
class MediaHttpError : public core::ValueError {
 public:
  explicit MediaHttpError(int status, core::SourceLocation where = core::SourceLocation::current())
      : core::ValueError("media_http_error", where), status_(status) {}
  int status() const noexcept { return status_; }
  std::string_view type_name() const noexcept override { return "velmora.media.MediaHttpError"; }

 private:
  int status_;
};

// The reason an attempt failed, as a failed slot's `failure_reasons` lists it: the error's short
// code ("known_placeholder", "media_network_error"), ":" and the status for a MediaHttpError
// ("media_http_error:403"), or the error's kind when its message is no such code (a decoder's
// text). Never holds "," or ":" otherwise, so the joined list splits back unambiguously.
std::string failure_reason(const core::Error& error);

// How check_origin refuses a port that is not a number in 0..65535.
enum class BadPort {
  UrlError,     // ValueError with Python urlsplit's message: what `fetch` has always said
  Unsupported,  // ValueError "unsupported_media_origin", like every other refused origin
};

// ValueError "unsupported_media_origin" unless `url` is https on the default port (none, or one
// whose digits say 443) to a photo host without user information; a port that is no number at all
// is refused as `bad_port` says, and split_url's ValueError passes through. Call it before
// anything is sent; any thread may.
void check_origin(const std::string& url, BadPort bad_port = BadPort::UrlError);

// The photo hosts' body of `url`: https on port 443 to a photo host only (ValueError
// "unsupported_media_origin" before anything is sent), status 200 only ("media_http_error"), at
// most `max_bytes` after content decoding ("response_too_large"); a refused status is a
// MediaHttpError; any failure of the client itself is IOError "media_network_error". `options`
// says where connections go and the time-outs (the defaults are the 5 s connect and 8 s read
// time-outs). `abort_check`, when given, is asked at least once a second during the transfer, so
// that a host trickling its body cannot outlast the caller's stop: what it throws ends the fetch
// and reaches the caller unchanged.
std::string fetch(const std::string& url, std::size_t max_bytes = kMaxMediaBytes);
std::string fetch(const std::string& url, std::size_t max_bytes, const core::ClientOptions& options,
                  const core::AbortCheck& abort_check = {});

// Gives the body bytes of a URL; reports a failed attempt with ValueError or IOError. Any other
// exception (a stop) ends the download at once with the slot unchanged.
using Transport = std::function<std::string(const std::string& url)>;

// A picture written by save_picture.
struct SavedPicture {
  std::string local_path;  // relative to the account folder: "media/<id>-<digest prefix>.<ext>"
  std::string sha256;      // of the bytes, lower-case hex
};

// Puts the checked picture `bytes` (extension `ext`) of slot `media_id` into `root`/media as
// "<media_id>-<first 12 hex digits of its SHA-256>.<ext>", creating the folder. Durable: the bytes
// reach the disk under a part name first, then the rename and the folder do. IOError when the
// folder or the file cannot be written; no part file and no half-written final file is left.
SavedPicture save_picture(const std::filesystem::path& root, const std::string& media_id,
                          std::string_view bytes, std::string_view ext);

// Test-only: failures injected into the writing of a new photo file, to prove that no part file
// and no half-written final file is left behind and that the slot's row stays as it was.
namespace test_hooks {
enum class WriteFault { None, BeforeWrite, PartialWrite, BeforeRename };
// Every later save_picture of this process fails with IOError at `fault` (None: never).
void set_write_fault(WriteFault fault);
}  // namespace test_hooks

}  // namespace velmora::media
