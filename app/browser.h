// Handing a URL to the user's desktop: the default browser opens it in a process of its own, so a
// missing browser or display is the desktop's matter, never a failure of ours.
#pragma once

#include <string>

namespace velmora::app {

// Asks the desktop to open `target` (a file: or http: URL) without waiting for it. False when
// there is no desktop to ask (no display on Linux) or the opener could not be started. `target`
// travels as a process argument: never pass a secret here.
bool open_in_browser(const std::string& target);

// A file: URL for an absolute path, each byte outside the unreserved set percent-encoded.
std::string file_url(const std::string& absolute_path);

}  // namespace velmora::app
