// The image the fake login answers with: a real QR code of the given text (libqrencode) as a PNG,
// so that the terminal drawing and a phone see what the service would send.
#pragma once

#include <string>
#include <string_view>

namespace velmora::fake_qzone {

// An 8-bit grey PNG of the code's modules, `scale` pixels per module, with a quiet zone of four
// modules; the same text always gives the same bytes.
std::string qr_png(std::string_view text, int scale = 3);

}  // namespace velmora::fake_qzone
