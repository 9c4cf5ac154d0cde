#include "media/image_check.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <gio/gio.h>
#include <vips/vips.h>

#include "media/direct_decode.h"

namespace velmora::media {

namespace {

// The picture the service shows in place of a missing photo: a GIF of exactly this size and
// length. It decodes fine, so only its measurements give it away.
constexpr int kPlaceholderWidth = 340;
constexpr int kPlaceholderHeight = 320;
constexpr std::size_t kPlaceholderBytes = 2038;

// ---------------------------------------------------------------------------------------------
// libvips

enum class Format { Jpeg, Png, Gif, Webp };

struct AllowedLoader {
  const char* base_type;  // the abstract loader class that every variant derives from
  Format format;
  const char* ext;
};

// Every other loader is blocked. Only these four image families are accepted, so the decoders of
// other formats (SVG, PDF, ImageMagick, TIFF, HEIF, ...) never see bytes from the network.
constexpr AllowedLoader kAllowedLoaders[] = {
    {"VipsForeignLoadJpeg", Format::Jpeg, "jpg"},
    {"VipsForeignLoadPng", Format::Png, "png"},
    {"VipsForeignLoadNsgif", Format::Gif, "gif"},
    {"VipsForeignLoadWebp", Format::Webp, "webp"},
};

void ignore_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// libvips records failures in one process-wide text buffer; we never read it (another thread may
// have written to it), only keep it from growing.
void clear_vips_error() {
  vips_error_clear();
}

// Owns one reference to a VipsImage.
class Image {
 public:
  Image() = default;
  ~Image() {
    if (image_ != nullptr) g_object_unref(image_);
  }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  VipsImage** out() { return &image_; }
  VipsImage* get() const { return image_; }

 private:
  VipsImage* image_ = nullptr;
};

bool starts_with_bytes(std::string_view data, std::size_t at, std::string_view magic) {
  return data.size() >= at + magic.size() && data.substr(at, magic.size()) == magic;
}

// Signatures of image formats that are refused as such ("unsupported_image") rather than as data
// that is no image. Recognised by their leading bytes only: no decoder or format sniffer of another
// library ever sees bytes from the network (ImageMagick's, among others, would).
bool is_other_image_format(std::string_view data) {
  using namespace std::string_view_literals;
  static constexpr std::string_view kPrefixes[] = {
      "II*\0"sv,
      "MM\0*"sv,
      "II+\0"sv,
      "MM\0+"sv,  // TIFF, BigTIFF
      "BM"sv,     // BMP
      "\0\0\1\0"sv,
      "\0\0\2\0"sv,  // ICO, CUR
      "\xFF\x0A"sv,
      "\0\0\0\x0CJXL \r\n\x87\n"sv,  // JPEG XL
      "\0\0\0\x0CjP  \r\n\x87\n"sv,
      "\xFF\x4F\xFF\x51"sv,  // JPEG 2000
      "8BPS"sv,              // Photoshop
      "%PDF"sv,              // PDF
      "\x76\x2F\x31\x01"sv,  // OpenEXR
      "SIMPLE  ="sv,         // FITS
      "gimp xcf"sv,          // GIMP
  };
  for (const std::string_view prefix : kPrefixes) {
    if (starts_with_bytes(data, 0, prefix)) return true;
  }
  // HEIF and AVIF: an ISO media file whose brand names an image.
  if (starts_with_bytes(data, 4, "ftyp")) {
    static constexpr std::string_view kBrands[] = {"heic", "heix", "hevc", "hevx", "heim",
                                                   "heis", "mif1", "msf1", "avif", "avis"};
    for (const std::string_view brand : kBrands) {
      if (starts_with_bytes(data, 8, brand)) return true;
    }
  }
  // Netpbm: "P1" to "P7" and "PF"/"Pf" followed by white space.
  if (data.size() >= 3 && data[0] == 'P' &&
      ((data[1] >= '1' && data[1] <= '7') || data[1] == 'F' || data[1] == 'f') &&
      (data[2] == ' ' || data[2] == '\n' || data[2] == '\r' || data[2] == '\t')) {
    return true;
  }
  // SVG: markup that opens an svg element near its start (after a prolog, comments, doctype).
  std::string_view head = data.substr(0, 1024);
  if (starts_with_bytes(head, 0, "\xEF\xBB\xBF")) head.remove_prefix(3);
  const auto first = head.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && head[first] == '<' &&
      head.find("<svg") != std::string_view::npos) {
    return true;
  }
  return false;
}

// The allowed format of `data`, told by its signature. ValueError "unsupported_image" for
// another image format, ImageDecodeError for bytes that are no image we know of.
const AllowedLoader& identify(std::string_view data) {
  ensure_vips();
  if (data.empty()) throw ImageDecodeError("cannot identify image data: empty");
  auto loader = [](Format format) -> const AllowedLoader& {
    for (const AllowedLoader& allowed : kAllowedLoaders) {
      if (allowed.format == format) return allowed;
    }
    throw std::logic_error("no loader for an allowed format");
  };
  if (starts_with_bytes(data, 0, "\xFF\xD8\xFF")) return loader(Format::Jpeg);
  if (starts_with_bytes(data, 0, "\x89PNG\r\n\x1A\n")) return loader(Format::Png);
  if (starts_with_bytes(data, 0, "GIF87a") || starts_with_bytes(data, 0, "GIF89a")) {
    return loader(Format::Gif);
  }
  if (starts_with_bytes(data, 0, "RIFF") && starts_with_bytes(data, 8, "WEBP")) {
    return loader(Format::Webp);
  }
  if (is_other_image_format(data)) throw core::ValueError("unsupported_image");
  throw ImageDecodeError("cannot identify image data");
}

// Opens `data` with its own loader. Only the header is read here: the pixels are decoded when
// something asks for them. Failures on truncated or corrupt data are errors, not warnings (libjpeg
// would otherwise fill a cut-off picture with grey and call it a success).
void open_image(std::string_view data, const AllowedLoader& loader, Image& image) {
  // The loaders take a non-const pointer but never write through it.
  void* buffer = const_cast<char*>(data.data());
  const std::size_t length = data.size();
  const VipsFailOn fail_on = VIPS_FAIL_ON_ERROR;
  const VipsAccess access = VIPS_ACCESS_SEQUENTIAL;
  int status = -1;
  switch (loader.format) {
    case Format::Jpeg:
      status = vips_jpegload_buffer(buffer, length, image.out(), "fail_on", fail_on, "access",
                                    access, nullptr);
      break;
    case Format::Png:
      status = vips_pngload_buffer(buffer, length, image.out(), "fail_on", fail_on, "access",
                                   access, nullptr);
      break;
    case Format::Gif:
      status = vips_gifload_buffer(buffer, length, image.out(), "fail_on", fail_on, "access",
                                   access, nullptr);
      break;
    case Format::Webp:
      status = vips_webpload_buffer(buffer, length, image.out(), "fail_on", fail_on, "access",
                                    access, nullptr);
      break;
  }
  if (status != 0 || image.get() == nullptr) {
    clear_vips_error();
    throw ImageDecodeError(std::string("cannot read the ") + loader.ext + " header");
  }
}

// CRC-32 as PNG chunks carry it (ISO-HDLC polynomial, reflected).
struct CrcTable {
  std::array<std::uint32_t, 256> entries{};
  constexpr CrcTable() {
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
  }
};
constexpr CrcTable kCrcTable;

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (const char c : bytes) {
    crc = kCrcTable.entries[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFU;
}

std::uint32_t big_endian_32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Inflates a zlib stream piece by piece only to learn whether it is whole: the output is dropped,
// and the stream's own checksum is verified at its end. The output may not grow beyond `limit`
// bytes: a few kilobytes of deflate data can stand for gigabytes, and the header says how much an
// honest stream holds. `checkpoint` is called between pieces.
class ZlibCheck {
 public:
  ZlibCheck(std::uint64_t limit, const Checkpoint& checkpoint)
      : decompressor_(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB)),
        limit_(limit),
        checkpoint_(checkpoint) {}
  ~ZlibCheck() { g_object_unref(decompressor_); }
  ZlibCheck(const ZlibCheck&) = delete;
  ZlibCheck& operator=(const ZlibCheck&) = delete;

  void feed(std::string_view input) {
    while (!input.empty() && !ended_) input.remove_prefix(convert(input, G_CONVERTER_NO_FLAGS));
  }
  // ImageDecodeError unless the stream ended (with a matching checksum) holding exactly `limit`
  // bytes. A shorter stream is refused here: libvips' decoder noticed missing rows only some of
  // the time.
  void finish() {
    while (!ended_) convert({}, G_CONVERTER_INPUT_AT_END);
    if (inflated_ < limit_) {
      throw ImageDecodeError("the png image data is shorter than its header says");
    }
  }

 private:
  std::size_t convert(std::string_view input, GConverterFlags flags) {
    if (checkpoint_) checkpoint_();
    gsize read = 0;
    gsize written = 0;
    GError* error = nullptr;
    const GConverterResult result =
        g_converter_convert(G_CONVERTER(decompressor_), input.data(), input.size(), buffer_.data(),
                            buffer_.size(), flags, &read, &written, &error);
    if (result == G_CONVERTER_ERROR) {
      g_clear_error(&error);
      throw ImageDecodeError("the png image data is corrupt or incomplete");
    }
    if (written > limit_ - inflated_) {
      throw ImageDecodeError("the png image data is larger than its header allows");
    }
    inflated_ += written;
    if (result == G_CONVERTER_FINISHED) ended_ = true;
    return read;
  }

  GZlibDecompressor* decompressor_;
  const std::uint64_t limit_;
  const Checkpoint& checkpoint_;
  std::uint64_t inflated_ = 0;
  std::array<char, 65536> buffer_{};
  bool ended_ = false;
};

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// The size that a PNG's IHDR chunk states (the first chunk, at a fixed place).
std::pair<std::uint32_t, std::uint32_t> png_header_size(std::string_view data) {
  if (data.size() < 33 || data.substr(0, 8) != kPngSignature ||
      big_endian_32(data.substr(8)) != 13 || data.substr(12, 4) != "IHDR") {
    throw ImageDecodeError("png without IHDR");
  }
  return {big_endian_32(data.substr(16)), big_endian_32(data.substr(20))};
}

// a × b, or the largest value when that does not fit.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

// The exact length of the inflated image data that an IHDR body (13 bytes) describes: each row
// of packed pixels after its filter byte, in the seven Adam7 passes when interlaced (a pass with no
// column or no row has no filter bytes either). ImageDecodeError for a header no PNG may have.
std::uint64_t png_image_data_size(std::string_view ihdr) {
  const std::uint64_t width = big_endian_32(ihdr.substr(0, 4));
  const std::uint64_t height = big_endian_32(ihdr.substr(4, 4));
  const unsigned depth = static_cast<unsigned char>(ihdr[8]);
  const unsigned colour = static_cast<unsigned char>(ihdr[9]);
  const unsigned interlace = static_cast<unsigned char>(ihdr[12]);
  unsigned channels = 0;
  bool depth_allowed = false;
  switch (colour) {
    case 0:  // grey
      channels = 1;
      depth_allowed = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
      break;
    case 3:  // palette
      channels = 1;
      depth_allowed = depth == 1 || depth == 2 || depth == 4 || depth == 8;
      break;
    case 2:  // RGB
    case 4:  // grey and alpha
    case 6:  // RGB and alpha
      channels = colour == 2 ? 3 : colour == 4 ? 2 : 4;
      depth_allowed = depth == 8 || depth == 16;
      break;
    default:
      break;
  }
  if (!depth_allowed || interlace > 1 || width == 0 || height == 0 || width > 0x7FFFFFFFU ||
      height > 0x7FFFFFFFU) {
    throw ImageDecodeError("png header with an impossible size or pixel format");
  }
  const std::uint64_t bits = std::uint64_t{depth} * channels;
  // A row's bytes fit easily (below 2^31 columns of at most 64 bits); rows times row bytes may
  // not, and then saturates.
  auto pass_size = [&](std::uint64_t columns, std::uint64_t rows) -> std::uint64_t {
    if (columns == 0 || rows == 0) return 0;
    return saturating_product(rows, 1 + (columns * bits + 7) / 8);
  };
  if (interlace == 0) return pass_size(width, height);
  struct Pass {
    std::uint64_t x, y, dx, dy;
  };
  static constexpr Pass kAdam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::uint64_t total = 0;
  for (const Pass& pass : kAdam7) {
    const std::uint64_t columns = width > pass.x ? (width - pass.x + pass.dx - 1) / pass.dx : 0;
    const std::uint64_t rows = height > pass.y ? (height - pass.y + pass.dy - 1) / pass.dy : 0;
    const std::uint64_t size = pass_size(columns, rows);
    total = size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + size;
  }
  return total;
}

enum class ImageData { Framing, Stream };

// A PNG's chunk structure: every chunk whole with a matching CRC, IHDR first, and an IEND chunk;
// with ImageData::Stream also image data whose zlib stream ends with a matching checksum. Bytes
// after IEND are ignored, as every reader does. libpng verifies none of this past the last row of
// pixels, and it must run before libpng sees the data at all: libvips hands libpng zeros past the
// end of the buffer, so a chunk length beyond the end keeps libpng skipping gigabytes of nothing.
void check_png_structure(std::string_view data, ImageData check,
                         const Checkpoint& checkpoint = {}) {
  if (data.substr(0, kPngSignature.size()) != kPngSignature) {
    throw ImageDecodeError("not a png file");
  }
  std::optional<ZlibCheck> image_data;
  bool seen_image_data = false;
  std::size_t pos = kPngSignature.size();
  for (bool first = true;; first = false) {
    if (data.size() - pos < 12) throw ImageDecodeError("truncated png chunk");
    const std::uint32_t length = big_endian_32(data.substr(pos, 4));
    if (length > 0x7FFFFFFFU || data.size() - pos - 12 < length) {
      throw ImageDecodeError("truncated png chunk");
    }
    const std::string_view type = data.substr(pos + 4, 4);
    if (crc32(data.substr(pos + 4, 4 + std::size_t{length})) !=
        big_endian_32(data.substr(pos + 8 + length, 4))) {
      throw ImageDecodeError("png chunk checksum mismatch");
    }
    if (first) {
      if (type != "IHDR" || length != 13) throw ImageDecodeError("png without IHDR");
      if (check == ImageData::Stream) {
        image_data.emplace(png_image_data_size(data.substr(pos + 8, length)), checkpoint);
      }
    }
    if (type == "IDAT") {
      seen_image_data = true;
      if (image_data) image_data->feed(data.substr(pos + 8, length));
    } else if (type == "IEND") {
      break;
    }
    pos += 12 + std::size_t{length};
  }
  if (!seen_image_data) throw ImageDecodeError("png without image data");
  if (image_data) image_data->finish();
}

unsigned byte_at(std::string_view data, std::size_t pos) {
  return static_cast<unsigned char>(data[pos]);
}

// A JPEG's marker structure up to its end marker: every segment whole, and the entropy-coded data
// of the last scan followed by EOI. libjpeg fills a picture whose last bytes are missing with grey
// and may not notice when only the end marker is gone. Stray bytes between segments are skipped,
// as libjpeg does; trailing bytes after EOI are ignored.
void check_jpeg_structure(std::string_view data) {
  if (data.size() < 2 || byte_at(data, 0) != 0xFF || byte_at(data, 1) != 0xD8) {
    throw ImageDecodeError("not a jpeg file");
  }
  std::size_t pos = 2;
  while (true) {
    // The next marker: 0xFF, any fill bytes 0xFF, then a code other than 0x00 (a stuffed zero
    // inside entropy-coded data).
    while (true) {
      const void* found = std::memchr(data.data() + pos, 0xFF, data.size() - pos);
      if (found == nullptr) throw ImageDecodeError("truncated jpeg data");
      pos = static_cast<std::size_t>(static_cast<const char*>(found) - data.data());
      while (pos < data.size() && byte_at(data, pos) == 0xFF) ++pos;
      if (pos >= data.size()) throw ImageDecodeError("truncated jpeg data");
      if (byte_at(data, pos) != 0x00) break;
      ++pos;
    }
    const unsigned marker = byte_at(data, pos++);
    if (marker == 0xD9) return;  // EOI
    // Restart markers (inside scans) and TEM stand alone; SOI again is left to the decoder.
    if ((marker >= 0xD0 && marker <= 0xD8) || marker == 0x01) continue;
    if (data.size() - pos < 2) throw ImageDecodeError("truncated jpeg segment");
    const std::size_t length = byte_at(data, pos) << 8 | byte_at(data, pos + 1);
    if (length < 2 || data.size() - pos < length) throw ImageDecodeError("truncated jpeg segment");
    pos += length;
  }
}

// A GIF's block structure up to the end of its first frame: the colour tables, the extensions
// before the frame and the frame's image block with all its sub-blocks. Only the first frame is
// decoded, so what follows it (more frames, the trailer, any other bytes, or nothing) is not looked
// at: a photo whose trailer is missing or followed by junk still shows its picture.
void check_gif_structure(std::string_view data) {
  std::size_t pos = 0;
  auto need = [&](std::size_t count) {
    if (data.size() - pos < count) throw ImageDecodeError("truncated gif data");
  };
  auto skip_colour_table = [&](unsigned flags) {
    if ((flags & 0x80) != 0) {
      const std::size_t size = 3 * (std::size_t{2} << (flags & 0x07));
      need(size);
      pos += size;
    }
  };
  auto skip_sub_blocks = [&] {
    while (true) {
      need(1);
      const std::size_t size = byte_at(data, pos++);
      if (size == 0) return;
      need(size);
      pos += size;
    }
  };
  need(13);
  if (data.substr(0, 6) != "GIF87a" && data.substr(0, 6) != "GIF89a") {
    throw ImageDecodeError("not a gif file");
  }
  const unsigned screen_flags = byte_at(data, 10);
  pos = 13;
  skip_colour_table(screen_flags);
  while (true) {
    need(1);
    const unsigned block = byte_at(data, pos++);
    if (block == 0x3B) return;  // a trailer before any frame: the decoder finds no picture
    if (block == 0x21) {        // extension: label, sub-blocks
      need(1);
      ++pos;
      skip_sub_blocks();
    } else if (block == 0x2C) {  // image: descriptor, colour table, LZW code size, sub-blocks
      need(9);
      const unsigned image_flags = byte_at(data, pos + 8);
      pos += 9;
      skip_colour_table(image_flags);
      need(1);
      ++pos;
      skip_sub_blocks();
      return;  // the first frame is whole
    } else {
      throw ImageDecodeError("corrupt gif block");
    }
  }
}

// Owns a region of an image: the pixels that one thread asks the image's pipeline for.
class Region {
 public:
  explicit Region(VipsImage* image) : region_(vips_region_new(image)) {}
  ~Region() {
    if (region_ != nullptr) g_object_unref(region_);
  }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  VipsRegion* get() const { return region_; }

 private:
  VipsRegion* region_;
};

// Decodes every pixel (of the first frame) without keeping them, on the calling thread: strips
// from the top down, as the sequential loaders produce them, each dropped before the next. libvips'
// own sink would hand the strips to its thread pool, whose start and hand-overs cost more than
// decoding a photo of a few thousand pixels; photos are checked on several threads already.
void decode_all(const Image& image, const AllowedLoader& loader, const Checkpoint& checkpoint) {
  VipsImage* const picture = image.get();
  const int width = vips_image_get_width(picture);
  const int height = vips_image_get_height(picture);
  int tile_width = 0;
  int tile_height = 0;
  int strip = 0;
  vips_get_tile_size(picture, &tile_width, &tile_height, &strip);
  strip = std::max(strip, 1);
  const Region region(picture);
  if (region.get() == nullptr) {
    clear_vips_error();
    throw ImageDecodeError(std::string("cannot decode the ") + loader.ext + " data");
  }
  for (int top = 0; top < height; top += strip) {
    if (checkpoint) checkpoint();
    VipsRect rows{0, top, width, std::min(strip, height - top)};
    if (vips_region_prepare(region.get(), &rows) != 0) {
      clear_vips_error();
      throw ImageDecodeError(std::string("cannot decode the ") + loader.ext + " data");
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("velmora") != 0) {
      clear_vips_error();
      throw std::runtime_error("libvips could not start");
    }
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const AllowedLoader& allowed : kAllowedLoaders) {
      vips_operation_block_set(allowed.base_type, FALSE);
    }
    vips_cache_set_max(0);
    g_log_set_handler("VIPS",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      ignore_log, nullptr);
  });
}

void settle_vips_environment() {
  // The prefix libvips guesses at its start, and sets as VIPSHOME unless it is already set.
  vips_guess_prefix("velmora", "VIPSHOME");
}

std::string image_format(std::string_view data) {
  return identify(data).ext;
}

namespace {

// The quick path of check_image: the project's own structure checks, then every pixel decoded on
// this thread by the format's own library. It only ever says yes: any refusal, warning or doubt
// (a GIF, an animated WebP, an image near the size limit) leaves the verdict and its error to
// libvips, so an image passes here only if libvips would pass it too. libvips itself costs about
// half a millisecond per image in objects and locks shared by the whole process, whatever the
// image's size.
std::optional<ImageInfo> check_directly(std::string_view data, const AllowedLoader& loader,
                                        const Checkpoint& checkpoint) {
  DirectFormat format = DirectFormat::Jpeg;
  try {
    switch (loader.format) {
      case Format::Jpeg:
        check_jpeg_structure(data);
        break;
      case Format::Png: {
        format = DirectFormat::Png;
        const auto [width, height] = png_header_size(data);
        if (height != 0 && width > static_cast<std::uint64_t>(kMaxPixels) / height) {
          return std::nullopt;
        }
        check_png_structure(data, ImageData::Stream, checkpoint);
        break;
      }
      case Format::Webp:
        format = DirectFormat::Webp;
        break;
      case Format::Gif:
        return std::nullopt;
    }
  } catch (const ImageDecodeError&) {
    return std::nullopt;
  }
  const std::optional<std::pair<int, int>> size =
      decode_directly(data, format, kMaxPixels, checkpoint);
  if (!size) return std::nullopt;
  return ImageInfo{loader.ext, size->first, size->second};
}

}  // namespace

ImageInfo check_image(std::string_view data, const Checkpoint& checkpoint) {
  const AllowedLoader& loader = identify(data);
  if (std::optional<ImageInfo> quick = check_directly(data, loader, checkpoint)) return *quick;
  // Before any pixel is decoded: the size alone decides how much memory decoding would take.
  // Two 32-bit header values: their product may not fit in 64 signed bits, so it is never formed.
  auto check_pixels = [](std::uint64_t width, std::uint64_t height) {
    if (height != 0 && width > static_cast<std::uint64_t>(kMaxPixels) / height) {
      throw core::ValueError("image_too_large");
    }
  };
  if (loader.format == Format::Png) {
    // Read by hand: the structure must be known to be sound before libpng reads any of it.
    const auto [width, height] = png_header_size(data);
    check_pixels(width, height);
    check_png_structure(data, ImageData::Stream, checkpoint);
  }
  Image image;
  open_image(data, loader, image);
  const int width = vips_image_get_width(image.get());
  const int height = vips_image_get_height(image.get());
  check_pixels(width, height);
  if (loader.format == Format::Jpeg) check_jpeg_structure(data);
  if (loader.format == Format::Gif) check_gif_structure(data);
  // WebP: libwebp checks the sizes of the RIFF container itself.
  decode_all(image, loader, checkpoint);
  if (loader.format == Format::Gif && width == kPlaceholderWidth && height == kPlaceholderHeight &&
      data.size() == kPlaceholderBytes) {
    throw core::ValueError("known_placeholder");
  }
  return ImageInfo{loader.ext, width, height};
}

std::string validate_image(std::string_view data) {
  return check_image(data).ext;
}

std::pair<int, int> image_size(std::string_view data) {
  const AllowedLoader* loader = nullptr;
  try {
    loader = &identify(data);
  } catch (const core::ValueError&) {
    throw ImageDecodeError("no image header that can be read");
  }
  if (loader->format == Format::Png) check_png_structure(data, ImageData::Framing);
  Image image;
  open_image(data, *loader, image);
  return {vips_image_get_width(image.get()), vips_image_get_height(image.get())};
}

}  // namespace velmora::media
