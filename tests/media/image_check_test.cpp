#include "media/image_check.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include "core/errors.h"
#include "support/pictures.h"

namespace velmora::media {

void PrintTo(const ImageInfo& info, std::ostream* out) {
  *out << "{" << info.ext << ", " << info.width << ", " << info.height << "}";
}

namespace {

namespace fs = std::filesystem;
using testing::failure;
using testing::flat_picture;
using testing::make;
using testing::noise;
using testing::picture;
using testing::read_bytes;
using testing::save;
using testing::VipsPtr;

// ---------------------------------------------------------------------------------------------
// Test pictures

std::string bmp_picture() {
  // 1 by 1, 24 bits: file header, info header, one padded row.
  std::string bytes = "BM";
  auto le32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto le16 = [&](std::uint16_t v) {
    bytes.push_back(static_cast<char>(v));
    bytes.push_back(static_cast<char>(v >> 8));
  };
  le32(58), le16(0), le16(0), le32(54);
  le32(40), le32(1), le32(1), le16(1), le16(24), le32(0), le32(4), le32(2835), le32(2835);
  le32(0), le32(0);
  bytes += std::string("\x10\x20\x30\x00", 4);
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// PNG surgery: chunks taken apart and put back with fresh CRCs

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? 0xEDB88320U ^ (crc >> 1) : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFU;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::uint32_t read_be32(std::string_view bytes, std::size_t pos) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[pos + i]);
  return v;
}

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

struct Chunk {
  std::string type;
  std::string body;
};

std::vector<Chunk> chunks_of(const std::string& png) {
  std::vector<Chunk> out;
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    const std::uint32_t length = read_be32(png, pos);
    out.push_back({png.substr(pos + 4, 4), png.substr(pos + 8, length)});
    pos += 12 + length;
  }
  return out;
}

std::string chunk(const std::string& type, const std::string& body) {
  return be32(static_cast<std::uint32_t>(body.size())) + type + body + be32(crc32(type + body));
}

std::string png_of(const std::vector<Chunk>& chunks, const std::string& signature = kPngSignature) {
  std::string out = signature;
  for (const Chunk& c : chunks) out += chunk(c.type, c.body);
  return out;
}

// A PNG that only claims its size: IHDR of an 8-bit grey picture, a few bytes of image data that
// are no zlib stream, IEND. Anything that decodes it fails.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x00\x00\x00\x00", 5);
  return png_of({{"IHDR", ihdr}, {"IDAT", "not zlib"}, {"IEND", ""}});
}

// An IHDR body: size, bit depth, colour type, compression 0, filter 0, interlace method.
std::string ihdr(std::uint32_t width, std::uint32_t height, int depth, int colour,
                 int interlace = 0) {
  return be32(width) + be32(height) + static_cast<char>(depth) + static_cast<char>(colour) +
         std::string(2, '\0') + static_cast<char>(interlace);
}

// `count` zero bytes as one zlib stream, compressed hard: a few kilobytes stand for megabytes.
std::string zlib_zeros(std::size_t count) {
  GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 9);
  const std::string zeros(std::min<std::size_t>(count, 1 << 20), '\0');
  std::array<char, 65536> buffer{};
  std::string out;
  GConverterResult result = G_CONVERTER_CONVERTED;
  while (result != G_CONVERTER_FINISHED && result != G_CONVERTER_ERROR) {
    const std::size_t piece = std::min(count, zeros.size());
    gsize read = 0;
    gsize written = 0;
    result = g_converter_convert(
        G_CONVERTER(compressor), zeros.data(), piece, buffer.data(), buffer.size(),
        piece == count ? G_CONVERTER_INPUT_AT_END : G_CONVERTER_NO_FLAGS, &read, &written, nullptr);
    count -= read;
    out.append(buffer.data(), written);
  }
  g_object_unref(compressor);
  EXPECT_EQ(result, G_CONVERTER_FINISHED);
  return out;
}

// A PNG of the header `header` whose image data inflates to `inflated` zero bytes (filter type 0,
// black or palette index 0).
std::string png_with_data(const std::string& header, std::size_t inflated) {
  std::vector<Chunk> chunks = {{"IHDR", header}};
  if ((header[9] & 0xFF) == 3) chunks.push_back({"PLTE", std::string(3, '\0')});
  chunks.push_back({"IDAT", zlib_zeros(inflated)});
  chunks.push_back({"IEND", ""});
  return png_of(chunks);
}

TEST(ValidateImage, AcceptsTheFourFormatsWithTheirHeaderSize) {
  for (const std::string ext : {"jpg", "png", "gif", "webp"}) {
    SCOPED_TRACE(ext);
    const std::string bytes = picture(ext, 37, 23);
    EXPECT_EQ(check_image(bytes), (ImageInfo{ext, 37, 23}));
    EXPECT_EQ(validate_image(bytes), ext);
    EXPECT_EQ(image_size(bytes), std::make_pair(37, 23));
  }
}

TEST(ValidateImage, RefusesOtherImageFormatsAsUnsupported) {
  const std::map<std::string, std::string> cases = {
      {"tiff", picture("tif", 8, 8)},
      {"svg",
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8"/></svg>)"},
      {"bmp", bmp_picture()},
      {"pdf",
       "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n"},
      {"svg after a prolog",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- drawn -->\n<svg "
       "xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"avif", std::string("\0\0\0\x1C"
                           "ftypavif\0\0\0\0avifmif1",
                           24)},
      {"photoshop", std::string("8BPS\0\1\0\0\0\0\0\0", 12)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failure([&] { validate_image(bytes); }), "ValueError: unsupported_image");
    // No header of these formats is ever read.
    EXPECT_THAT(failure([&] { image_size(bytes); }), ::testing::StartsWith("ImageDecodeError: "));
  }
}

TEST(ValidateImage, DataThatCannotBeIdentifiedOrDecodedIsADecodeError) {
  const std::string jpeg = picture("jpg", 64, 48);
  const std::string png = picture("png", 64, 48);
  const std::string gif = picture("gif", 64, 48);
  const std::string webp = picture("webp", 64, 48);
  const std::map<std::string, std::string> cases = {
      {"empty", ""},
      {"text", "<html>not found</html>"},
      {"jpeg without its end marker", jpeg.substr(0, jpeg.size() - 2)},
      {"jpeg cut in half", jpeg.substr(0, jpeg.size() / 2)},
      {"jpeg header only", jpeg.substr(0, 600)},
      {"png cut in its image data", png.substr(0, png.size() / 2)},
      {"png cut in its end chunk", png.substr(0, png.size() - 2)},
      {"gif cut in half", gif.substr(0, gif.size() / 2)},
      {"gif cut before the end of its frame", gif.substr(0, gif.size() - 2)},
      {"webp cut in half", webp.substr(0, webp.size() / 2)},
      {"webp without its last byte", webp.substr(0, webp.size() - 1)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THAT(failure([&] { validate_image(bytes); }),
                ::testing::StartsWith("ImageDecodeError: "));
  }
}

// The corruptions of the standard PNG suite's x* files, made from a valid picture, and the ones
// libpng lets pass after the last row (end chunk, stream checksum), which we check ourselves.
TEST(ValidateImage, RefusesEveryCorruptionOfAPng) {
  const std::string valid = picture("png", 32, 32);
  const std::vector<Chunk> chunks = chunks_of(valid);
  ASSERT_EQ(chunks.front().type, "IHDR");
  ASSERT_EQ(chunks.back().type, "IEND");
  ASSERT_EQ(valid, png_of(chunks));

  auto with_ihdr_byte = [&](std::size_t index, char value) {
    std::vector<Chunk> edited = chunks;
    edited.front().body[index] = value;
    return png_of(edited);
  };
  auto signature_with = [&](std::size_t index, char value) {
    std::string signature = kPngSignature;
    signature[index] = value;
    return png_of(chunks, signature);
  };
  auto bad_crc_of = [&](const std::string& type) {
    std::string png = valid;
    std::size_t pos = 8;
    for (const Chunk& c : chunks) {
      if (c.type == type) {
        png[pos + 8 + c.body.size()] ^= 0x01;
        break;
      }
      pos += 12 + c.body.size();
    }
    return png;
  };
  auto without = [&](const std::string& type) {
    std::vector<Chunk> edited;
    for (const Chunk& c : chunks) {
      if (c.type != type) edited.push_back(c);
    }
    return png_of(edited);
  };
  auto with_bad_adler = [&] {
    std::vector<Chunk> edited = chunks;
    for (auto it = edited.rbegin(); it != edited.rend(); ++it) {
      if (it->type == "IDAT") {
        it->body.back() ^= 0x01;  // the stream's checksum ends the last image data chunk
        break;
      }
    }
    return png_of(edited);
  };

  // A text chunk that claims 512 MiB: libpng, fed zeros past the end by libvips, would skip them
  // for many seconds before failing.
  const std::string past_the_end =
      valid.substr(0, 33) + be32(0x20000000) + "tEXtabc" + valid.substr(33);
  EXPECT_THAT(failure([&] { image_size(past_the_end); }),
              ::testing::StartsWith("ImageDecodeError: "));

  const std::map<std::string, std::string> cases = {
      {"xs1: signature byte 1 high bit cleared", signature_with(0, '\x09')},
      {"xs2: signature byte 2 is Q", signature_with(1, 'Q')},
      {"xs4: signature byte 4 lower case", signature_with(3, 'g')},
      {"xs7: signature byte 7 is CR", signature_with(6, '\r')},
      {"xcr: CR added", png_of(chunks, std::string("\x89PNG\r\r\n\x1a\n", 9))},
      {"xlf: LF added", png_of(chunks, std::string("\x89PNG\r\n\x1a\n\n", 9))},
      {"xhd: IHDR checksum", bad_crc_of("IHDR")},
      {"xc1: colour type 1", with_ihdr_byte(9, '\x01')},
      {"xc9: colour type 9", with_ihdr_byte(9, '\x09')},
      {"xd0: bit depth 0", with_ihdr_byte(8, '\x00')},
      {"xd3: bit depth 3", with_ihdr_byte(8, '\x03')},
      {"xd9: bit depth 99", with_ihdr_byte(8, '\x63')},
      {"xdt: no image data", without("IDAT")},
      {"xcs: image data checksum", bad_crc_of("IDAT")},
      {"no end chunk", without("IEND")},
      {"zlib stream checksum", with_bad_adler()},
      {"chunk running past the end", past_the_end},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THAT(failure([&] { validate_image(bytes); }),
                ::testing::StartsWith("ImageDecodeError: "));
  }
  EXPECT_EQ(validate_image(valid + "trailing bytes after the end"), "png");
}

TEST(ValidateImage, PixelLimitIsCheckedBeforeAnyDecoding) {
  // A real picture of exactly the limit decodes and passes (1-bit grey keeps it small).
  ensure_vips();
  const VipsPtr black = make([](VipsImage** out) { return vips_black(out, 8000, 5000, nullptr); });
  void* buffer = nullptr;
  std::size_t length = 0;
  ASSERT_EQ(vips_pngsave_buffer(black.get(), &buffer, &length, "bitdepth", 1, nullptr), 0);
  const std::string limit(static_cast<const char*>(buffer), length);
  g_free(buffer);
  EXPECT_EQ(check_image(limit), (ImageInfo{"png", 8000, 5000}));

  // Headers whose data could never be decoded: the size alone refuses them.
  EXPECT_EQ(failure([] { validate_image(png_header_only(754'717, 53)); }),
            "ValueError: image_too_large");  // 40,000,001 pixels
  EXPECT_EQ(failure([] { validate_image(png_header_only(53, 754'717)); }),
            "ValueError: image_too_large");
  EXPECT_EQ(failure([] { validate_image(png_header_only(100'000, 100'000)); }),
            "ValueError: image_too_large");  // the product overflows 32 bits
  EXPECT_EQ(failure([] { validate_image(png_header_only(0xFFFFFFFF, 0xFFFFFFFF)); }),
            "ValueError: image_too_large");  // the product overflows signed 64 bits
  EXPECT_EQ(image_size(png_header_only(754'717, 53)), std::make_pair(754'717, 53));
  EXPECT_THAT(failure([] { validate_image(png_header_only(8000, 5000)); }),
              ::testing::StartsWith("ImageDecodeError: "));
}

// The image data may inflate to exactly what the header describes and not one byte more: a PNG of
// one pixel whose few kilobytes of data inflate to megabytes is refused without inflating them all.
TEST(ValidateImage, PngImageDataIsBoundByTheHeader) {
  const struct {
    const char* name;
    std::string header;
    std::size_t inflated;  // filter bytes and packed rows, all passes
  } cases[] = {
      {"1x1 grey 8", ihdr(1, 1, 8, 0), 2},
      {"1x1 RGBA 16", ihdr(1, 1, 16, 6), 9},
      {"9x2 grey 1: rows of two bytes", ihdr(9, 2, 1, 0), 6},
      {"5x3 palette 4", ihdr(5, 3, 4, 3), 12},
      {"3x5 grey-alpha 16", ihdr(3, 5, 16, 4), 65},
      // Adam7: passes 1, 4, 5, 6 and 7 have columns and rows; 2 and 3 have none and no filter
      // bytes either.
      {"3x3 grey 8 interlaced", ihdr(3, 3, 8, 0, 1), 15},
      {"1x1 RGB 8 interlaced", ihdr(1, 1, 8, 2, 1), 4},
      {"10x10 grey 2 interlaced", ihdr(10, 10, 2, 0, 1), 57},
      {"29x13 RGBA 16 interlaced", ihdr(29, 13, 16, 6, 1), 3042},
      {"31x31 palette 4 interlaced", ihdr(31, 31, 4, 3, 1), 555},
      {"7x5 grey-alpha 8 interlaced", ihdr(7, 5, 8, 4, 1), 81},
  };
  // One byte less or one byte more is refused: the length is exact.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_image(png_with_data(c.header, c.inflated)), "png");
    for (const std::size_t wrong : {c.inflated - 1, c.inflated + 1}) {
      EXPECT_THAT(failure([&] { validate_image(png_with_data(c.header, wrong)); }),
                  ::testing::StartsWith("ImageDecodeError: "))
          << wrong;
    }
  }
  // The bomb: 48 MiB of image data behind one pixel.
  const std::string bomb = png_with_data(ihdr(1, 1, 8, 0), 48 << 20);
  ASSERT_LT(bomb.size(), 100'000U);
  EXPECT_THAT(failure([&] { validate_image(bomb); }), ::testing::StartsWith("ImageDecodeError: "));
}

// Only the first frame of a GIF is decoded, so only it must be whole: what follows it does not
// matter, while a cut inside it does.
TEST(ValidateImage, GifNeedsOnlyAWholeFirstFrame) {
  const std::string still = picture("gif", 40, 30);
  ASSERT_EQ(still.back(), ';');
  // Three frames of 40 by 30 pixels.
  const VipsPtr pages = noise(40, 90);
  const VipsPtr animation =
      make([&](VipsImage** out) { return vips_copy(pages.get(), out, nullptr); });
  vips_image_set_int(animation.get(), "page-height", 30);
  const std::string animated = save(animation.get(), "gif");
  const std::size_t first_frame_end = [&] {
    // The first image block of the animation, told by the order of its blocks: header, global
    // colour table, then extensions up to the first image descriptor.
    std::size_t pos = 13;
    if ((animated[10] & 0x80) != 0) pos += 3 * (std::size_t{2} << (animated[10] & 0x07));
    auto skip_sub_blocks = [&] {
      while (animated[pos] != 0) pos += 1 + static_cast<unsigned char>(animated[pos]);
      ++pos;
    };
    while (animated[pos] == 0x21) {
      pos += 2;
      skip_sub_blocks();
    }
    EXPECT_EQ(animated[pos], 0x2C);
    const unsigned flags = static_cast<unsigned char>(animated[pos + 9]);
    pos += 10;
    if ((flags & 0x80) != 0) pos += 3 * (std::size_t{2} << (flags & 0x07));
    ++pos;  // LZW code size
    skip_sub_blocks();
    return pos;
  }();
  ASSERT_LT(first_frame_end + 100, animated.size());

  const std::map<std::string, std::string> accepted = {
      {"without its trailer", still.substr(0, still.size() - 1)},
      {"with bytes after its trailer", still + "trailing junk"},
      {"with junk in place of its trailer", still.substr(0, still.size() - 1) + "junk"},
      {"animation cut in its second frame", animated.substr(0, first_frame_end + 50)},
      {"animation cut right after its first frame", animated.substr(0, first_frame_end)},
  };
  for (const auto& [name, bytes] : accepted) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failure([&] {
                EXPECT_EQ(check_image(bytes), (ImageInfo{"gif", 40, 30}));
              }),
              "(no failure)");
  }
  const std::map<std::string, std::string> refused = {
      {"animation cut in its first frame", animated.substr(0, first_frame_end - 1)},
      {"still cut in its frame", still.substr(0, still.size() / 2)},
  };
  for (const auto& [name, bytes] : refused) {
    SCOPED_TRACE(name);
    EXPECT_THAT(failure([&] { validate_image(bytes); }),
                ::testing::StartsWith("ImageDecodeError: "));
  }
}

TEST(ValidateImage, KnownPlaceholderIsExactlyTheGifOf340By320And2038Bytes) {
  const std::string base = flat_picture("gif", 340, 320);
  const std::string other = flat_picture("gif", 320, 340);
  ASSERT_LT(base.size() + 4, 2037U);
  ASSERT_EQ(base.back(), ';');
  // Pads a GIF to `size` bytes with a comment block in front of its trailer.
  auto padded = [](const std::string& gif, std::size_t size) {
    std::string out = gif.substr(0, gif.size() - 1) + "\x21\xFE";
    // Sub-blocks of at most 255 bytes, each with its length byte, then the terminator.
    std::size_t budget = size - out.size() - 2;
    while (budget > 0) {
      std::size_t block = std::min<std::size_t>(budget - 1, 255);
      if (budget - (block + 1) == 1) --block;  // a lone byte cannot form a sub-block
      out += static_cast<char>(block) + std::string(block, 'c');
      budget -= block + 1;
    }
    return out + '\0' + ';';
  };
  const struct {
    std::string bytes;
    std::string want;
  } cases[] = {
      {padded(base, 2038), "ValueError: known_placeholder"},
      {padded(base, 2037), "gif"},
      {padded(base, 2039), "gif"},
      {padded(other, 2038), "gif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    std::string got;
    try {
      got = validate_image(c.bytes);
    } catch (const core::Error& e) {
      got = std::string(e.kind()) + ": " + e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ValidateImage, ConcurrentChecksGiveTheSameAnswers) {
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {picture("jpg", 300, 200), "jpg"},
      {picture("png", 300, 200), "png"},
      {picture("webp", 300, 200), "webp"},
      {picture("tif", 30, 20), "ValueError"},
  };
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        const auto& [bytes, want] = inputs[(t + round) % inputs.size()];
        std::string got;
        try {
          got = validate_image(bytes);
        } catch (const core::Error& e) {
          got = std::string(e.kind());
        }
        if (got != want) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Real-world files: Go's image test data (Debian package golang-1.19-src), which carries the
// valid part of the standard PNG suite, JPEGs of every sampling and progression, GIFs, and a few
// broken PNGs.

const fs::path kGoImageData = "/usr/share/go-1.19/src/image";

// Width and height read from the header without libvips, as an independent oracle.
std::pair<int, int> header_size(const std::string& bytes) {
  if (bytes.starts_with(kPngSignature)) {
    return {static_cast<int>(read_be32(bytes, 16)), static_cast<int>(read_be32(bytes, 20))};
  }
  auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(bytes.at(i)); };
  if (bytes.starts_with("GIF8")) return {u8(6) | u8(7) << 8, u8(8) | u8(9) << 8};
  // JPEG: walk the markers to the first start-of-frame.
  for (std::size_t pos = 2; pos + 9 < bytes.size();) {
    const int marker = u8(pos + 1);
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) return {u8(pos + 7) << 8 | u8(pos + 8), u8(pos + 5) << 8 | u8(pos + 6)};
    pos += 2 + (u8(pos + 2) << 8 | u8(pos + 3));
  }
  return {-1, -1};
}

TEST(ValidateImage, AcceptsRealWorldFilesAndRefusesTheirTruncations) {
  if (!fs::is_directory(kGoImageData / "png/testdata/pngsuite")) {
    GTEST_SKIP() << "golang-1.19-src is not installed";
  }
  int accepted = 0;
  for (const fs::path& folder : {kGoImageData / "png/testdata/pngsuite",
                                 kGoImageData / "png/testdata", kGoImageData / "testdata"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      const std::string ext = entry.path().extension().string();
      if (ext != ".png" && ext != ".jpeg" && ext != ".gif") continue;
      // Broken on purpose; the palette one only holds indexes past its palette, which libpng (as
      // most decoders) shows as black.
      if (name.starts_with("invalid-") && name != "invalid-palette.png") continue;
      SCOPED_TRACE(name);
      const std::string bytes = read_bytes(entry.path());
      const auto [width, height] = header_size(bytes);
      const std::string want = ext == ".jpeg" ? "jpg" : ext.substr(1);
      EXPECT_EQ(check_image(bytes), (ImageInfo{want, width, height}));
      ++accepted;
      // "progressive.truncated" is a complete file (it has its end marker) with fewer scans.
      for (const std::size_t cut : {bytes.size() / 2, bytes.size() - 2, bytes.size() - 1}) {
        // A GIF without its trailer still has its whole frame.
        if (ext == ".gif" && cut == bytes.size() - 1) {
          EXPECT_EQ(validate_image(bytes.substr(0, cut)), "gif");
          continue;
        }
        EXPECT_THAT(failure([&] { validate_image(bytes.substr(0, cut)); }),
                    ::testing::StartsWith("ImageDecodeError: "))
            << "cut at " << cut;
      }
    }
  }
  EXPECT_GT(accepted, 50);
  for (const std::string name :
       {"invalid-crc32.png", "invalid-noend.png", "invalid-trunc.png", "invalid-zlib.png"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(failure([&] { validate_image(read_bytes(kGoImageData / "png/testdata" / name)); }),
                ::testing::StartsWith("ImageDecodeError: "));
  }
}

}  // namespace
}  // namespace velmora::media
