/*
 * Turns a text into a QR code and assembles the PNG by hand, leaving compression and checksums to
 * zlib. qr_png takes the module grid from pattern, enlarges it row by row into grey samples,
 * compresses them and wraps the result in three chunks through put_chunk, whose numbers put_u32
 * writes high byte first as PNG requires.
 */
#include "tools/fake_qzone/qr_png.h"

#include <qrencode.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace velmora::fake_qzone {
namespace {

constexpr int kQuiet = 4;

// The modules of a real QR code of `text` (dark = true), as a phone would scan it.
std::vector<std::vector<bool>> pattern(std::string_view text) {
  // libqrencode reads up to a terminating null, which a string_view need not have.
  const std::string copy(text);
  QRcode* code = QRcode_encodeString(copy.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) throw std::runtime_error("QR image: libqrencode failed");
  std::vector<std::vector<bool>> dark(code->width, std::vector<bool>(code->width));
  for (int r = 0; r < code->width; ++r) {
    // Only the lowest bit of a module's byte tells dark from light.
    for (int c = 0; c < code->width; ++c) dark[r][c] = (code->data[r * code->width + c] & 1) != 0;
  }
  QRcode_free(code);
  return dark;
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  // The checksum covers type and data but not the length, so these two are joined first.
  const std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

std::string qr_png(std::string_view text, int scale) {
  const auto dark = pattern(text);
  const int modules = static_cast<int>(dark.size());
  // A code of 21 modules at scale 3 gives (21 + 8) * 3 = 87 pixels a side.
  const int side = (modules + 2 * kQuiet) * scale;
  std::string raw;
  raw.reserve(static_cast<std::size_t>(side) * (side + 1));
  for (int y = 0; y < side; ++y) {
    raw.push_back('\0');  // filter: none
    for (int x = 0; x < side; ++x) {
      // In the margin r or c is negative or at least modules, so inside has to be tested before
      // dark is indexed.
      const int r = y / scale - kQuiet;
      const int c = x / scale - kQuiet;
      const bool inside = r >= 0 && r < modules && c >= 0 && c < modules;
      raw.push_back(inside && dark[r][c] ? '\0' : '\xff');
    }
  }
  uLongf packed_size = compressBound(raw.size());
  std::vector<Bytef> packed(packed_size);
  // compress2 lowers packed_size from the upper bound to the real length, which the IDAT chunk
  // uses.
  if (compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("QR image: zlib failed");
  }

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(side));
  put_u32(header, static_cast<std::uint32_t>(side));
  // The explicit length is needed because the string contains null bytes.
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no filter, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", std::string(reinterpret_cast<const char*>(packed.data()), packed_size));
  put_chunk(png, "IEND", "");
  return png;
}

}  // namespace velmora::fake_qzone
