// Reading the QR code image of the login service back into its modules, so that a terminal without
// a window can redraw it with text blocks for the phone to scan.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::media {

// Dark (true) and light modules of the QR code in `png`, row by row, without the quiet zone.
// ImageDecodeError when the bytes are not an image; ValueError "QR image has no code" when no
// finder pattern is found.
std::vector<std::vector<bool>> qr_modules(std::string_view png);

// The modules drawn with Unicode half blocks, two module rows per text line, light modules as
// blocks (terminals usually draw light glyphs on a dark ground) and a quiet zone of `quiet`
// modules. Each line ends with "\n".
std::string qr_text(const std::vector<std::vector<bool>>& modules, int quiet = 2);

}  // namespace velmora::media
