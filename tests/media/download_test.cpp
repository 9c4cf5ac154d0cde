#include "media/download.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include "archive/sqlite.h"
#include "core/crypto.h"
#include "core/json.h"
#include "media/quality.h"
#include "support/temp_dir.h"
#include "tools/fake_qzone/fake_qzone.h"

namespace velmora::media {

void PrintTo(const ImageInfo& info, std::ostream* out) {
  *out << "{" << info.ext << ", " << info.width << ", " << info.height << "}";
}

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Test pictures

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using VipsPtr = std::unique_ptr<VipsImage, Unref>;

// Runs a libvips operation that makes one image; fails the test when it fails.
VipsPtr make(const std::function<int(VipsImage**)>& operation) {
  VipsImage* out = nullptr;
  if (operation(&out) != 0) {
    ADD_FAILURE() << vips_error_buffer();
    vips_error_clear();
  }
  return VipsPtr(out);
}

// A grey picture of noise (so that no encoder can shrink it to nothing).
VipsPtr noise(int width, int height) {
  const VipsPtr noisy = make([&](VipsImage** out) {
    return vips_gaussnoise(out, width, height, "mean", 128.0, "sigma", 40.0, nullptr);
  });
  return make([&](VipsImage** out) { return vips_cast_uchar(noisy.get(), out, nullptr); });
}

std::string save(VipsImage* image, std::string_view format) {
  void* buffer = nullptr;
  std::size_t length = 0;
  int status = -1;
  if (format == "jpg") status = vips_jpegsave_buffer(image, &buffer, &length, nullptr);
  if (format == "png") status = vips_pngsave_buffer(image, &buffer, &length, nullptr);
  if (format == "gif") status = vips_gifsave_buffer(image, &buffer, &length, nullptr);
  if (format == "webp") status = vips_webpsave_buffer(image, &buffer, &length, nullptr);
  if (format == "tif") status = vips_tiffsave_buffer(image, &buffer, &length, nullptr);
  EXPECT_EQ(status, 0) << format << ": " << vips_error_buffer();
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

std::string picture(std::string_view format, int width, int height) {
  ensure_vips();
  return save(noise(width, height).get(), format);
}

// A flat picture: GIF and PNG encoders shrink it to a few hundred bytes.
std::string flat_picture(std::string_view format, int width, int height) {
  ensure_vips();
  const VipsPtr black =
      make([&](VipsImage** out) { return vips_black(out, width, height, nullptr); });
  return save(black.get(), format);
}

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

std::string base64(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// ---------------------------------------------------------------------------------------------

// The failure of `action` as "kind: message".
std::string failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const core::Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "(no failure)";
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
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

// ---------------------------------------------------------------------------------------------
// fetch, against the fake service

class Fetch : public ::testing::Test {
 protected:
  core::ClientOptions options(std::chrono::milliseconds read_timeout = 5s) const {
    core::ClientOptions o;
    o.net = fake_.net_settings();
    o.connect_timeout = 5s;
    o.read_timeout = read_timeout;
    return o;
  }
  void serve(const core::Json& routes) {
    fake_.set_scenario(core::Json{{"routes", routes}});
    fake_.clear_requests();
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : fake_.requests()) out.push_back(request.host + request.target);
    return out;
  }

  fake_qzone::FakeQzone fake_;
};

TEST_F(Fetch, GetsThePhotoWithItsHeaders) {
  const std::string jpeg = picture("jpg", 20, 10);
  serve(core::Json::array({{{"host", "a1.qpic.cn"},
                            {"path", "/psc"},
                            {"content_type", "image/jpeg"},
                            {"body_base64", base64(jpeg)}}}));
  EXPECT_EQ(fetch("https://a1.qpic.cn/psc?/V5/b&ek=1", kMaxMediaBytes, options()), jpeg);
  EXPECT_EQ(fetch("HTTPS://a1.qpic.cn:443/psc", kMaxMediaBytes, options()), jpeg);
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].target, "/psc?/V5/b&ek=1");
  EXPECT_EQ(requests[0].header("User-Agent"), "Velmora/0.1");
  EXPECT_EQ(requests[0].header("Referer"), "https://user.qzone.qq.com/");
}

TEST_F(Fetch, RefusesOtherOriginsBeforeSendingAnything) {
  serve(core::Json::array());
  for (const std::string url : {
           "http://a1.qpic.cn/psc",
           "https://a1.qpic.cn:8443/psc",
           "https://a1.qpic.cn:80/psc",
           "https://user@a1.qpic.cn/psc",
           "https://user:secret@a1.qpic.cn/psc",
           "https://evil.example.com/psc",
           "https://qpic.cn.example.com/psc",
           "https://notqpic.cn/psc",
           "ftp://a1.qpic.cn/psc",
           "//a1.qpic.cn/psc",
       }) {
    SCOPED_TRACE(url);
    EXPECT_EQ(failure([&] { fetch(url, kMaxMediaBytes, options()); }),
              "ValueError: unsupported_media_origin");
  }
  for (const std::string url :
       {"https://a1.qpic.cn:44x/psc", "https://a1.qpic.cn:99999/psc", "https://[a1.qpic.cn/psc"}) {
    SCOPED_TRACE(url);
    EXPECT_THAT(failure([&] { fetch(url, kMaxMediaBytes, options()); }),
                ::testing::StartsWith("ValueError: "));
  }
  EXPECT_THAT(targets(), IsEmpty());
}

TEST_F(Fetch, StatusesOtherThan200AreRefusedAndRedirectsNotFollowed) {
  serve(core::parse_json(R"([
      {"host": "a1.qpic.cn", "path": "/moved", "status": 302,
       "headers": {"Location": "https://a1.qpic.cn/target"}},
      {"host": "a1.qpic.cn", "path": "/missing", "status": 404, "body": "no"},
      {"host": "a1.qpic.cn", "path": "/busy", "status": 503, "body": "later"},
      {"host": "a1.qpic.cn", "path": "/empty", "status": 204},
      {"host": "a1.qpic.cn", "path": "/partial", "status": 206, "body_bytes": 26214401},
      {"host": "a1.qpic.cn", "path": "/target", "body": "the target"}])"));
  // Not one body is read: the partial answer's, longer than the limit, is refused for its status.
  for (const std::string path : {"/moved", "/missing", "/busy", "/empty", "/partial"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(failure([&] { fetch("https://a1.qpic.cn" + path, kMaxMediaBytes, options()); }),
              "ValueError: media_http_error");
  }
  EXPECT_THAT(targets(), ElementsAre("a1.qpic.cn/moved", "a1.qpic.cn/missing", "a1.qpic.cn/busy",
                                     "a1.qpic.cn/empty", "a1.qpic.cn/partial"));
}

TEST_F(Fetch, BodyLimitCountsDecodedBytesAndAllowsExactlyTheLimit) {
  serve(core::parse_json(R"([
      {"host": "a1.qpic.cn", "path": "/full", "content_type": "image/jpeg", "body_bytes": 26214400},
      {"host": "a1.qpic.cn", "path": "/over", "content_type": "image/jpeg", "body_bytes": 26214401},
      {"host": "a1.qpic.cn", "path": "/text", "content_type": "text/plain", "body_bytes": 100000}])"));
  EXPECT_EQ(fetch("https://a1.qpic.cn/full", kMaxMediaBytes, options()).size(), 26'214'400U);
  EXPECT_EQ(failure([&] { fetch("https://a1.qpic.cn/over", kMaxMediaBytes, options()); }),
            "ValueError: response_too_large");
  // Sent compressed: the limit applies to the body after content decoding.
  EXPECT_EQ(fetch("https://a1.qpic.cn/text", 100'000, options()), std::string(100'000, 'x'));
  EXPECT_EQ(failure([&] { fetch("https://a1.qpic.cn/text", 99'999, options()); }),
            "ValueError: response_too_large");
}

TEST_F(Fetch, TransportFailuresAreNetworkErrors) {
  serve(core::parse_json(R"([{"host": "a1.qpic.cn", "path": "/stall", "content_type": "image/jpeg",
      "body_bytes": 1000, "stall_after": 10, "stall_seconds": 5}])"));
  EXPECT_EQ(failure([&] { fetch("https://a1.qpic.cn/stall", kMaxMediaBytes, options(1s)); }),
            "OSError: media_network_error");

  core::ClientOptions closed = options();
  closed.net.connect_to = "127.0.0.1:1";  // nothing listens there
  EXPECT_EQ(failure([&] { fetch("https://a1.qpic.cn/psc", kMaxMediaBytes, closed); }),
            "OSError: media_network_error");

  core::ClientOptions untrusted = options();
  untrusted.net.ca_file.clear();  // the fake's certificate is then unknown
  EXPECT_EQ(failure([&] { fetch("https://a1.qpic.cn/psc", kMaxMediaBytes, untrusted); }),
            "OSError: media_network_error");
}

TEST_F(Fetch, PicturesOfThePhotoHostsGoThroughTheImageCheck) {
  fake_.set_scenario(core::parse_json(R"({"images": {
      "/psc/photo.jpg": {"format": "jpeg", "width": 800, "height": 600, "orientation": 6},
      "/psc/cut.jpg": {"format": "jpeg", "width": 800, "height": 600, "truncate": 2000},
      "/psc/placeholder": {"placeholder": true},
      "/psc/chunked": {"body_bytes": 300000, "chunked": true},
      "/psc/login-page": {"body": "<html>登录</html>", "content_type": "text/html"}}})"));
  auto check = [&](const std::string& path, std::size_t max_bytes = kMaxMediaBytes) {
    std::string got;
    try {
      const ImageInfo info =
          check_image(fetch("https://b345.photo.store.qq.com" + path, max_bytes, options()));
      got = info.ext + " " + std::to_string(info.width) + "x" + std::to_string(info.height);
    } catch (const core::Error& e) {
      got = std::string(e.kind()) + ": " + e.what();
    }
    return got;
  };
  // The header's size: the orientation tag is not applied.
  EXPECT_EQ(check("/psc/photo.jpg"), "jpg 800x600");
  EXPECT_THAT(check("/psc/cut.jpg"), ::testing::StartsWith("ImageDecodeError: "));
  EXPECT_EQ(check("/psc/placeholder"), "ValueError: known_placeholder");
  EXPECT_THAT(check("/psc/login-page"), ::testing::StartsWith("ImageDecodeError: "));
  // A body whose length is not announced is cut off at the limit all the same.
  EXPECT_EQ(check("/psc/chunked", 299'999), "ValueError: response_too_large");
}

// ---------------------------------------------------------------------------------------------
// download, with a transport that answers from a table

// What a URL gives: bytes, or a failure.
using Answer = std::variant<std::string, std::function<void()>>;

std::function<void()> raises_value_error() {
  return [] { throw core::ValueError("media_http_error"); };
}
std::function<void()> raises_io_error() {
  return [] { throw core::IOError("media_network_error"); };
}

class Download : public ::testing::Test {
 protected:
  Download() : archive_(dir_ / "account") {
    archive_.db.run("INSERT INTO posts (id, content, created_at) VALUES ('p', '', 'now')");
  }

  // A new slot with candidate list `urls`; gives its identifier.
  std::string slot(const std::vector<std::string>& urls) {
    const std::string id = core::uuid4_hex();
    archive_.db.run(
        "INSERT INTO media (id, post_id, position, candidates) VALUES (?, 'p', "
        "(SELECT COUNT(*) FROM media), ?)",
        id, core::dump_ascii(core::Json(urls)));
    return id;
  }
  void set_candidates(const std::string& id, const std::vector<std::string>& urls) {
    archive_.db.run("UPDATE media SET candidates = ? WHERE id = ?",
                    core::dump_ascii(core::Json(urls)), id);
  }
  core::Json row(const std::string& id) {
    return *archive_.db.row("SELECT * FROM media WHERE id = ?", id);
  }

  // A transport answering from `answers`, logging each URL asked for; unknown URLs fail the test.
  Transport transport(std::map<std::string, Answer> answers) {
    return [this, answers = std::move(answers)](const std::string& url) -> std::string {
      asked_.push_back(url);
      const auto it = answers.find(url);
      if (it == answers.end()) {
        ADD_FAILURE() << "unexpected request " << url;
        throw core::IOError("unexpected");
      }
      if (const auto* bytes = std::get_if<std::string>(&it->second)) return *bytes;
      std::get<std::function<void()>>(it->second)();
      return "";
    };
  }
  std::optional<std::string> run(const std::string& id, std::map<std::string, Answer> answers) {
    asked_.clear();
    return download(archive_, id, transport(std::move(answers)));
  }

  // Every file under media/: no part file, and each name's digest prefix matches its bytes.
  void expect_clean_media_folder() {
    if (!fs::exists(archive_.root / "media")) return;
    for (const auto& entry : fs::directory_iterator(archive_.root / "media")) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.ends_with(".part")) << name;
      const std::string stem = entry.path().stem().string();
      EXPECT_EQ(stem.substr(stem.size() - 12),
                core::sha256_hex(read_bytes(entry.path())).substr(0, 12))
          << name;
    }
  }

  testing::TempDir dir_;
  archive::Archive archive_;
  std::vector<std::string> asked_;
};

const std::string kU1 = "https://a1.qpic.cn/one.jpg";
const std::string kU2 = "https://a1.qpic.cn/two.jpg";
const std::string kU3 = "https://a1.qpic.cn/three.jpg";
const std::string kU4 = "https://a1.qpic.cn/four.jpg";

TEST_F(Download, SavesTheStrictlyLargestPictureAfterTryingEveryAttempt) {
  const std::string small = picture("jpg", 40, 30);
  const std::string large = picture("png", 80, 60);
  const std::string same_area = picture("webp", 60, 80);
  const std::string id = slot({kU1, kU2, kU3, kU4});
  const auto path =
      run(id, {{kU1, small}, {kU2, large}, {kU3, raises_io_error()}, {kU4, same_area}});

  const std::string sha = core::sha256_hex(large);
  const std::string want = "media/" + id + "-" + sha.substr(0, 12) + ".png";
  EXPECT_EQ(path, want);
  EXPECT_THAT(asked_, ElementsAre(kU1, kU2, kU3, kU4));
  EXPECT_EQ(read_bytes(archive_.root / want), large);
  const core::Json r = row(id);
  EXPECT_EQ(r["state"], "saved");
  EXPECT_EQ(r["local_path"], want);
  EXPECT_EQ(r["sha256"], sha);
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["width"], 80);
  EXPECT_EQ(r["height"], 60);
  EXPECT_EQ(r["byte_size"], large.size());
  EXPECT_EQ(r["quality_checked"], fingerprint(core::Json({kU1, kU2, kU3, kU4})));
  expect_clean_media_folder();
}

TEST_F(Download, FailedSlotRecordsTheKindOfEachAttemptInOrder) {
  const std::string jpeg = picture("jpg", 40, 30);
  const struct {
    std::string name;
    std::vector<std::string> candidates;
    std::map<std::string, Answer> answers;
    std::string error;
    std::string reasons;
  } cases[] = {
      {"refusal then network",
       {kU1, kU2},
       {{kU1, raises_value_error()}, {kU2, raises_io_error()}},
       "ValueError,OSError",
       "media_http_error,media_network_error"},
      {"image checks",
       {kU1, kU2, kU3},
       {{kU1, jpeg.substr(0, jpeg.size() / 2)}, {kU2, picture("tif", 4, 4)}, {kU3, "<html>"}},
       "ImageDecodeError,ValueError,ImageDecodeError",
       "ImageDecodeError,unsupported_image,ImageDecodeError"},
      {"refusals without a code",
       {kU1, kU2},
       {{kU1, [] { throw core::ValueError("Port out of range, 0-65535: x"); }},
        {kU2, [] { throw MediaHttpError(404); }}},
       "ValueError,ValueError",
       "ValueError,media_http_error:404"},
      {"no photo url",
       {"https://example.com/a.jpg", "not a url"},
       {},
       "no_candidates",
       "no_candidates"},
      {"empty list", {}, {}, "no_candidates", "no_candidates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = slot(c.candidates);
    archive_.db.run("UPDATE media SET width = 7, height = 8, byte_size = 9 WHERE id = ?", id);
    EXPECT_EQ(run(id, c.answers), std::nullopt);
    const core::Json r = row(id);
    EXPECT_EQ(r["state"], "failed");
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r["failure_reasons"], c.reasons);
    EXPECT_EQ(r["local_path"], nullptr);
    EXPECT_EQ(r["sha256"], nullptr);
    EXPECT_EQ(r["quality_checked"], fingerprint(core::Json(c.candidates)));
    EXPECT_EQ(r["width"], 7);
    EXPECT_EQ(r["height"], 8);
    EXPECT_EQ(r["byte_size"], 9);
  }
  EXPECT_FALSE(fs::exists(archive_.root / "media"));
}

TEST_F(Download, IntactFileWithCurrentFingerprintIsKeptWithoutARequest) {
  const std::string id = slot({kU1});
  const auto path = run(id, {{kU1, picture("jpg", 40, 30)}});
  ASSERT_TRUE(path);
  const core::Json before = row(id);
  EXPECT_EQ(run(id, {}), path);
  EXPECT_THAT(asked_, IsEmpty());
  EXPECT_EQ(row(id), before);
}

TEST_F(Download, ChangedListRetriesAndKeepsTheFileUnlessALargerPictureComes) {
  const std::string stored = picture("jpg", 60, 40);
  const struct {
    std::string name;
    Answer answer;
    bool replaced;
  } cases[] = {
      {"larger", picture("png", 61, 40), true},
      {"equal area", picture("png", 40, 60), false},
      {"smaller", picture("png", 10, 10), false},
      {"failure", raises_io_error(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = slot({kU1});
    const auto first = run(id, {{kU1, stored}});
    ASSERT_TRUE(first);
    // Numbers that only a fresh look at the file puts right.
    archive_.db.run("UPDATE media SET width = 1, height = 1, byte_size = 1 WHERE id = ?", id);
    const core::Json before = row(id);
    set_candidates(id, {kU1, kU2});

    const auto path = run(id, {{kU1, stored}, {kU2, c.answer}});
    EXPECT_THAT(asked_, ElementsAre(kU1, kU2));
    const core::Json r = row(id);
    EXPECT_EQ(r["quality_checked"], fingerprint(core::Json({kU1, kU2})));
    EXPECT_EQ(r["state"], "saved");
    EXPECT_TRUE(fs::exists(archive_.root / *first));  // never deleted
    if (c.replaced) {
      EXPECT_NE(path, first);
      EXPECT_EQ(r["local_path"], *path);
      EXPECT_EQ(r["width"], 61);
    } else {
      EXPECT_EQ(path, first);
      for (const char* column : {"local_path", "sha256", "error"}) {
        EXPECT_EQ(r[column], before[column]) << column;
      }
      EXPECT_EQ(r["width"], 60);
      EXPECT_EQ(r["height"], 40);
      EXPECT_EQ(r["byte_size"], stored.size());
    }
  }
  expect_clean_media_folder();
}

TEST_F(Download, StoredFileThatDoesNotHoldUpIsIgnored) {
  const std::string stored = picture("jpg", 60, 40);
  const fs::path outside = dir_ / "outside.jpg";
  write_bytes(outside, stored);
  const struct {
    std::string name;
    std::function<void(const std::string& id, const fs::path& file)> spoil;
  } cases[] = {
      {"changed on disk",
       [](const std::string&, const fs::path& file) { write_bytes(file, picture("jpg", 60, 40)); }},
      {"missing", [](const std::string&, const fs::path& file) { fs::remove(file); }},
      {"a folder",
       [](const std::string&, const fs::path& file) {
         fs::remove(file);
         fs::create_directory(file);
       }},
      {"outside the account folder",
       [this](const std::string& id, const fs::path&) {
         archive_.db.run("UPDATE media SET local_path = '../outside.jpg' WHERE id = ?", id);
       }},
      {"absolute path outside",
       [&](const std::string& id, const fs::path&) {
         archive_.db.run("UPDATE media SET local_path = ? WHERE id = ?", outside.string(), id);
       }},
      {"link leading outside",
       [&](const std::string&, const fs::path& file) {
         fs::remove(file);
         fs::create_symlink(outside, file);
       }},
      {"recorded digest of a broken picture",
       [this, &stored](const std::string& id, const fs::path& file) {
         const std::string cut = stored.substr(0, stored.size() / 2);
         write_bytes(file, cut);
         archive_.db.run("UPDATE media SET sha256 = ? WHERE id = ?", core::sha256_hex(cut), id);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = slot({kU1});
    const auto path = run(id, {{kU1, stored}});
    ASSERT_TRUE(path);
    c.spoil(id, archive_.root / *path);
    // Nothing to keep: every attempt is made, and failing them all fails the slot.
    EXPECT_EQ(run(id, {{kU1, raises_io_error()}}), std::nullopt);
    EXPECT_THAT(asked_, ElementsAre(kU1));
    const core::Json r = row(id);
    EXPECT_EQ(r["state"], "failed");
    EXPECT_EQ(r["error"], "OSError");
    EXPECT_EQ(r["local_path"], nullptr);
    EXPECT_EQ(r["sha256"], nullptr);
  }
  // The ignored file itself stays where it was.
  EXPECT_EQ(read_bytes(outside), stored);
}

TEST_F(Download, OtherTransportFailuresEndTheDownloadWithTheSlotUnchanged) {
  const std::string jpeg = picture("jpg", 40, 30);
  const struct {
    std::string name;
    std::function<void()> raise;
  } cases[] = {
      {"stopped", [] { throw core::Stopped("stop requested"); }},
      {"client error", [] { throw core::NetworkError("reset", "NetworkError"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = slot({kU1, kU2, kU3});
    const core::Json before = row(id);
    EXPECT_THROW(run(id, {{kU1, jpeg}, {kU2, c.raise}, {kU3, jpeg}}), core::Error);
    EXPECT_THAT(asked_, ElementsAre(kU1, kU2));
    EXPECT_EQ(row(id), before);
  }
  EXPECT_FALSE(fs::exists(archive_.root / "media"));
}

// The checkpoint is consulted while a picture is checked; what it throws ends the download like a
// stop of the transport.
TEST_F(Download, CheckpointDuringTheImageCheckCanEndTheDownload) {
  const std::string png = picture("png", 400, 300);
  int calls = 0;
  EXPECT_TRUE(download(archive_, slot({kU1}), transport({{kU1, png}}), [&] { ++calls; }));
  EXPECT_GT(calls, 0);

  const std::string id = slot({kU1});
  const core::Json before = row(id);
  EXPECT_THROW(download(archive_, id, transport({{kU1, png}}),
                        [] { throw core::Stopped("media time budget used up"); }),
               core::Stopped);
  EXPECT_EQ(row(id), before);
}

// The whole path over HTTPS: the high-resolution variant the expansion puts first is the larger
// picture and wins.
TEST_F(Download, FetchesFromThePhotoHostsAndKeepsTheHighResolutionVariant) {
  fake_qzone::FakeQzone fake(core::parse_json(R"({"images": {
      "/psc?/V1/q&ek=1": {"format": "jpeg", "width": 1600, "height": 1200},
      "/psc?/V1/b&ek=1": {"format": "jpeg", "width": 800, "height": 600}}})"));
  core::ClientOptions options;
  options.net = fake.net_settings();
  const std::string id = slot({"https://a1.qpic.cn/psc?/V1/b&ek=1"});
  const auto path = download(
      archive_, id, [&](const std::string& url) { return fetch(url, kMaxMediaBytes, options); });
  ASSERT_TRUE(path);
  const std::string bytes = read_bytes(archive_.root / *path);
  EXPECT_EQ(image_size(bytes), std::make_pair(1600, 1200));
  std::vector<std::string> targets;
  for (const auto& request : fake.requests()) targets.push_back(request.target);
  EXPECT_THAT(targets, ElementsAre("/psc?/V1/q&ek=1", "/psc?/V1/b&ek=1"));
}

// What the user is shown for a missing photo: a refusal with its status, the service's placeholder
// and a body over the limit no longer look alike; a later success clears the reasons.
TEST_F(Download, FailedSlotTellsWhyEachAttemptFailed) {
  fake_qzone::FakeQzone fake(core::parse_json(R"({"images": {
      "/forbidden": {"status": 403},
      "/placeholder": {"placeholder": true},
      "/huge": {"body_bytes": 26214401},
      "/later": [{"status": 503}, {"format": "png", "width": 8, "height": 6}]}})"));
  core::ClientOptions options;
  options.net = fake.net_settings();
  const Transport get = [&](const std::string& url) { return fetch(url, kMaxMediaBytes, options); };
  const std::vector<std::string> urls = {"https://a1.qpic.cn/forbidden",
                                         "https://a1.qpic.cn/placeholder",
                                         "https://a1.qpic.cn/huge", "https://a1.qpic.cn/later"};
  const std::string id = slot(urls);
  EXPECT_EQ(download(archive_, id, get), std::nullopt);
  EXPECT_EQ(row(id)["error"], "ValueError,ValueError,ValueError,ValueError");
  EXPECT_EQ(row(id)["failure_reasons"],
            "media_http_error:403,known_placeholder,response_too_large,media_http_error:503");

  EXPECT_TRUE(download(archive_, id, get));
  EXPECT_EQ(row(id)["state"], "saved");
  EXPECT_EQ(row(id)["failure_reasons"], nullptr);
}

TEST_F(Download, UnknownSlotIsALookupErrorNamingIt) {
  EXPECT_EQ(failure([&] { download(archive_, "0123456789abcdef0123456789abcdef", {}); }),
            "LookupError: 0123456789abcdef0123456789abcdef");
}

TEST_F(Download, FailureWhileWritingLeavesNoPartFileAndTheRowAsItWas) {
  using test_hooks::WriteFault;
  const std::string stored = picture("jpg", 20, 20);
  const std::string larger = picture("jpg", 90, 90);
  const struct {
    std::string name;
    WriteFault fault;
    bool database;
  } cases[] = {
      {"before the write", WriteFault::BeforeWrite, false},
      {"after a partial write", WriteFault::PartialWrite, false},
      {"before the rename", WriteFault::BeforeRename, false},
      {"in the database update", WriteFault::None, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = slot({kU1});
    ASSERT_TRUE(run(id, {{kU1, stored}}));
    set_candidates(id, {kU1, kU2});
    const core::Json before = row(id);
    const std::string new_name =
        "media/" + id + "-" + core::sha256_hex(larger).substr(0, 12) + ".jpg";

    test_hooks::set_write_fault(c.fault);
    if (c.database) {
      archive_.db.exec(
          "CREATE TRIGGER refuse BEFORE UPDATE ON media BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    EXPECT_THROW(run(id, {{kU1, stored}, {kU2, larger}}), core::Error);
    test_hooks::set_write_fault(WriteFault::None);
    if (c.database) archive_.db.exec("DROP TRIGGER refuse");

    EXPECT_EQ(row(id), before);
    expect_clean_media_folder();
    // Only a failure after the rename leaves the new file, and then whole.
    EXPECT_EQ(fs::exists(archive_.root / new_name), c.database);
    if (c.database) fs::remove(archive_.root / new_name);
  }
}

}  // namespace
}  // namespace velmora::media
