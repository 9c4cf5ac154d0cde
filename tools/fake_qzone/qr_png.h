// The image the fake login answers with: a PNG that looks like a QR code (finder and timing
// patterns, data modules drawn from the text) but encodes nothing; nothing scans it in tests.
#pragma once

#include <string>
#include <string_view>

namespace velmora::fake_qzone {

// Modules per side of the pattern.
inline constexpr int kQrModules = 29;

// An 8-bit grey PNG of kQrModules modules per side, `scale` pixels per module, with a quiet zone
// of four modules; the same text always gives the same bytes.
std::string qr_png(std::string_view text, int scale = 3);

}  // namespace velmora::fake_qzone
