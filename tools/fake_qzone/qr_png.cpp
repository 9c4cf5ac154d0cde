#include "tools/fake_qzone/qr_png.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace velmora::fake_qzone {
namespace {

constexpr int kQuiet = 4;

using Grid = std::array<std::array<bool, kQrModules>, kQrModules>;

void put_finder(Grid& dark, int top, int left) {
  for (int r = 0; r < 7; ++r) {
    for (int c = 0; c < 7; ++c) {
      const bool ring = r == 0 || r == 6 || c == 0 || c == 6;
      const bool core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
      dark[top + r][left + c] = ring || core;
    }
  }
}

bool reserved(int r, int c) {
  const int far = kQrModules - 8;
  return (r < 8 && c < 8) || (r < 8 && c >= far) || (r >= far && c < 8) || r == 6 || c == 6;
}

Grid pattern(std::string_view text) {
  Grid dark{};
  put_finder(dark, 0, 0);
  put_finder(dark, 0, kQrModules - 7);
  put_finder(dark, kQrModules - 7, 0);
  for (int i = 8; i < kQrModules - 8; ++i) dark[6][i] = dark[i][6] = i % 2 == 0;
  // FNV-1a of the text seeds a xorshift stream for the data modules.
  std::uint64_t state = 1469598103934665603ULL;
  for (const char ch : text) state = (state ^ static_cast<unsigned char>(ch)) * 1099511628211ULL;
  for (int r = 0; r < kQrModules; ++r) {
    for (int c = 0; c < kQrModules; ++c) {
      if (reserved(r, c)) continue;
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      dark[r][c] = (state & 1) != 0;
    }
  }
  return dark;
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

std::string qr_png(std::string_view text, int scale) {
  const Grid dark = pattern(text);
  const int side = (kQrModules + 2 * kQuiet) * scale;
  std::string raw;
  raw.reserve(static_cast<std::size_t>(side) * (side + 1));
  for (int y = 0; y < side; ++y) {
    raw.push_back('\0');  // filter: none
    for (int x = 0; x < side; ++x) {
      const int r = y / scale - kQuiet;
      const int c = x / scale - kQuiet;
      const bool inside = r >= 0 && r < kQrModules && c >= 0 && c < kQrModules;
      raw.push_back(inside && dark[r][c] ? '\0' : '\xff');
    }
  }
  uLongf packed_size = compressBound(raw.size());
  std::vector<Bytef> packed(packed_size);
  if (compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("QR image: zlib failed");
  }

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(side));
  put_u32(header, static_cast<std::uint32_t>(side));
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no filter, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", std::string(reinterpret_cast<const char*>(packed.data()), packed_size));
  put_chunk(png, "IEND", "");
  return png;
}

}  // namespace velmora::fake_qzone
