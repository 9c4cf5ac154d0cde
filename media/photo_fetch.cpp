#include "media/photo_fetch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "core/crypto.h"
#include "core/files.h"
#include "core/url.h"
#include "media/parsing.h"
#include "protocol/endpoints.h"

namespace velmora::media {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUserAgent = "Velmora/0.1";
constexpr std::chrono::milliseconds kConnectTimeout = 5s;
constexpr std::chrono::milliseconds kReadTimeout = 8s;

// ---------------------------------------------------------------------------------------------
// origin

// The port of a URL as Python's urlsplit reads it: ASCII digits within 0..65535, else ValueError.
int parse_port(const std::string& text) {
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      throw core::ValueError("Port could not be cast to integer value as '" + text + "'");
    }
    port = port * 10 + (c - '0');
    if (port > 65535) throw core::ValueError("Port out of range 0-65535");
  }
  return port;
}

// ---------------------------------------------------------------------------------------------
// files

std::atomic<test_hooks::WriteFault> g_write_fault{test_hooks::WriteFault::None};

void inject(test_hooks::WriteFault step) {
  if (g_write_fault.load(std::memory_order_relaxed) == step) {
    throw core::IOError("injected write failure");
  }
}

// Puts `bytes` at `target` so that no reader ever sees a partial file under that name: the bytes
// go to "<target>.part", reach the disk, and the part file is renamed over `target`. The part name
// is fixed, so that the next download of the slot takes over what a crash left behind.
void write_durably(const fs::path& target, std::string_view bytes) {
  core::write_atomically(target, bytes, core::Durability::kDurable, core::Access::kShared,
                         {.prefix = {}, .suffix = ".part", .unique = false},
                         [](core::WriteStep step) {
                           switch (step) {
                             case core::WriteStep::kBeforeCreate:
                               return inject(test_hooks::WriteFault::BeforeWrite);
                             case core::WriteStep::kHalfWritten:
                               return inject(test_hooks::WriteFault::PartialWrite);
                             case core::WriteStep::kBeforeRename:
                               return inject(test_hooks::WriteFault::BeforeRename);
                           }
                         });
}

// A short lower-case code such as "image_too_large": what an attempt's error says when it is
// one of the photo code's refusals rather than free text.
bool is_reason_code(std::string_view text) {
  constexpr std::size_t kLongest = 64;
  return !text.empty() && text.size() <= kLongest &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
         });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void check_origin(const std::string& url, BadPort bad_port) {
  const core::SplitUrl parts = core::split_url(url);
  if (parts.scheme != "https") throw core::ValueError("unsupported_media_origin");
  if (parts.port) {
    int port = 0;
    try {
      port = parse_port(*parts.port);
    } catch (const core::ValueError&) {
      if (bad_port == BadPort::Unsupported) throw core::ValueError("unsupported_media_origin");
      throw;
    }
    if (port != 443) throw core::ValueError("unsupported_media_origin");
  }
  if (parts.has_userinfo || !is_photo_host(parts.host)) {
    throw core::ValueError("unsupported_media_origin");
  }
}

std::string failure_reason(const core::Error& error) {
  std::string reason = is_reason_code(error.what()) ? error.what() : std::string(error.kind());
  if (const auto* refused = dynamic_cast<const MediaHttpError*>(&error);
      refused != nullptr && refused->status() > 0) {
    reason += ':' + std::to_string(refused->status());
  }
  return reason;
}

std::string fetch(const std::string& url, std::size_t max_bytes) {
  core::ClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.read_timeout = kReadTimeout;
  return fetch(url, max_bytes, options);
}

std::string fetch(const std::string& url, std::size_t max_bytes, const core::ClientOptions& options,
                  const core::AbortCheck& abort_check) {
  check_origin(url);
  core::RequestOptions request;
  request.headers = {{"User-Agent", std::string(kUserAgent)},
                     {"Referer", "https://" + std::string(protocol::WEB_HOST) + "/"}};
  request.max_bytes = max_bytes;
  request.raise_for_status = true;  // 4xx and 5xx end before their body is read
  request.body_of_200_only = true;  // and so does every other status but 200
  // What the caller's check threw is the caller's own (a stop), not a failure of the attempt.
  std::exception_ptr aborted;
  if (abort_check) {
    request.abort_check = [&abort_check, &aborted] {
      try {
        abort_check();
      } catch (...) {
        aborted = std::current_exception();
        throw;
      }
    };
  }
  core::Response response;
  try {
    core::HttpClient client(options);
    response = client.get(url, request);
  } catch (...) {
    if (aborted) std::rethrow_exception(aborted);
    try {
      throw;
    } catch (const core::ResponseTooLarge&) {
      throw core::ValueError("response_too_large");
    } catch (const core::HttpStatusError& error) {
      throw MediaHttpError(error.status());
    } catch (const core::Error&) {
      // Connection, TLS, time-outs, broken or undecodable transfers, and anything else the client
      // itself refuses.
      throw core::IOError("media_network_error");
    }
  }
  // Redirects and other statuses come back unfollowed, with their body unread.
  if (response.status != 200) throw MediaHttpError(response.status);
  return std::move(response.body);
}

SavedPicture save_picture(const fs::path& root, const std::string& media_id, std::string_view bytes,
                          std::string_view ext) {
  SavedPicture saved;
  saved.sha256 = core::sha256_hex(bytes);
  saved.local_path =
      "media/" + media_id + "-" + saved.sha256.substr(0, 12) + "." + std::string(ext);
  const fs::path folder = root / "media";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw core::IOError("cannot create " + folder.string() + ": " + error.message());
  write_durably(root / saved.local_path, bytes);
  return saved;
}

namespace test_hooks {

void set_write_fault(WriteFault fault) {
  g_write_fault.store(fault, std::memory_order_relaxed);
}

}  // namespace test_hooks

}  // namespace velmora::media
