// Generated test pictures for the fake photo, emoji and avatar hosts: JPEG (with an optional EXIF
// orientation), PNG, GIF and WebP of a given pixel size, a pattern that shows orientation and
// transparency, exact byte sizes by padding inside the format, and the known placeholder GIF.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace velmora::fake_qzone {

// True for the members that describe a picture: format, width, height, orientation, alpha,
// frames, seed, size, placeholder. Everything else in a spec is how it is answered.
bool is_image_member(std::string_view name);

// Checks the members of `spec` that describe the picture.
// Throws core::ValueError naming the member when `spec` describes no valid picture.
void check_image_spec(const core::Json& spec);

// The bytes of the picture `spec` describes (see README.md, "Image specs"). The same spec always
// gives the same bytes. Throws core::ValueError for an invalid spec or a size that padding cannot
// reach, std::runtime_error when the image library fails.
std::string generate_image(const core::Json& spec);

// Starts libvips for generate_image. The server calls it before its threads start: libvips' start
// sets environment variables, which must not happen while another thread reads the environment
// (a test spawning a program, curl looking for a proxy).
void start_images();

// The MIME type of the picture `spec` describes ("image/jpeg", ...).
std::string image_content_type(const core::Json& spec);

}  // namespace velmora::fake_qzone
