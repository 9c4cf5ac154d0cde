#include "media/direct_decode.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace velmora::media {

namespace {

// libjpeg and libpng report errors by longjmp. The functions that call them hold only plain
// values (no object with a destructor is skipped), and ask to go on between rows through a
// plain callback; the C++ side keeps whatever the checkpoint threw.
struct RowHook {
  bool (*keep_going)(void* user);
  void* user;
};

constexpr int kRowsPerCheckpoint = 64;

// ---------------------------------------------------------------------------------------------
// JPEG

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool warned;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

void jpeg_message(j_common_ptr info, int level) {
  // Level -1 is a warning (corrupt data that libjpeg papered over); above that, trace messages.
  if (level < 0) reinterpret_cast<JpegErrors*>(info->err)->warned = true;
}

void jpeg_silent(j_common_ptr) {}

struct JpegState {
  jpeg_decompress_struct info;
  JpegErrors errors;
  bool created;
};

// True when every scanline decoded without error or warning; the size in `width`, `height`.
bool decode_jpeg(JpegState& state, const unsigned char* bytes, std::size_t size,
                 std::int64_t max_pixels, int& width, int& height, RowHook hook) {
  state.info.err = jpeg_std_error(&state.errors.manager);
  state.errors.manager.error_exit = jpeg_fail;
  state.errors.manager.emit_message = jpeg_message;
  state.errors.manager.output_message = jpeg_silent;
  state.errors.warned = false;
  state.created = false;
  if (setjmp(state.errors.jump) != 0) {
    if (state.created) jpeg_destroy_decompress(&state.info);
    return false;
  }
  jpeg_create_decompress(&state.info);
  state.created = true;
  jpeg_mem_src(&state.info, bytes, static_cast<unsigned long>(size));
  bool whole =
      jpeg_read_header(&state.info, TRUE) == JPEG_HEADER_OK && !state.errors.warned &&
      static_cast<std::int64_t>(state.info.image_width) * state.info.image_height <= max_pixels;
  if (whole) {
    width = static_cast<int>(state.info.image_width);
    height = static_cast<int>(state.info.image_height);
    // Every coefficient is still decoded and transformed; the colours need not be converted.
    state.info.out_color_space = state.info.jpeg_color_space;
    state.info.dct_method = JDCT_IFAST;
    state.info.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&state.info);
    JSAMPARRAY row = (*state.info.mem->alloc_sarray)(
        reinterpret_cast<j_common_ptr>(&state.info), JPOOL_IMAGE,
        state.info.output_width * static_cast<JDIMENSION>(state.info.output_components), 1);
    while (whole && state.info.output_scanline < state.info.output_height) {
      whole = jpeg_read_scanlines(&state.info, row, 1) == 1 && !state.errors.warned;
      if (whole && state.info.output_scanline % kRowsPerCheckpoint == 0) {
        whole = hook.keep_going(hook.user);
      }
    }
    if (whole) jpeg_finish_decompress(&state.info);
    whole = whole && !state.errors.warned;
  }
  jpeg_destroy_decompress(&state.info);
  return whole;
}

// ---------------------------------------------------------------------------------------------
// PNG

struct PngState {
  const unsigned char* data;
  std::size_t size;
  std::size_t at;
  bool warned;
  png_structp png;
  png_infop info;
  png_bytep row;
};

void png_read_from(png_structp png, png_bytep out, png_size_t length) {
  auto& state = *static_cast<PngState*>(png_get_io_ptr(png));
  if (state.size - state.at < length) png_error(png, "truncated");
  std::memcpy(out, state.data + state.at, length);
  state.at += length;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

void png_warn(png_structp png, png_const_charp) {
  static_cast<PngState*>(png_get_error_ptr(png))->warned = true;
}

bool decode_png(PngState& state, std::int64_t max_pixels, int& width, int& height, RowHook hook) {
  state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, png_fail, png_warn);
  if (state.png == nullptr) return false;
  state.info = png_create_info_struct(state.png);
  state.row = nullptr;
  if (state.info == nullptr) {
    png_destroy_read_struct(&state.png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(state.png)) != 0) {
    if (state.row != nullptr) png_free(state.png, state.row);
    png_destroy_read_struct(&state.png, &state.info, nullptr);
    return false;
  }
  png_set_read_fn(state.png, &state, png_read_from);
  png_read_info(state.png, state.info);
  const png_uint_32 columns = png_get_image_width(state.png, state.info);
  const png_uint_32 rows = png_get_image_height(state.png, state.info);
  bool whole = !state.warned && static_cast<std::int64_t>(columns) * rows <= max_pixels;
  if (whole) {
    width = static_cast<int>(columns);
    height = static_cast<int>(rows);
    const int passes = png_set_interlace_handling(state.png);
    png_read_update_info(state.png, state.info);
    state.row =
        static_cast<png_bytep>(png_malloc(state.png, png_get_rowbytes(state.png, state.info)));
    // An interlaced image's passes are read into the same row: the pixels are only decoded.
    for (int pass = 0; whole && pass < passes; ++pass) {
      for (png_uint_32 y = 0; whole && y < rows; ++y) {
        png_read_row(state.png, state.row, nullptr);
        whole = !state.warned;
        if (whole && (y + 1) % kRowsPerCheckpoint == 0) whole = hook.keep_going(hook.user);
      }
    }
    if (whole) png_read_end(state.png, nullptr);
    whole = whole && !state.warned;
  }
  if (state.row != nullptr) png_free(state.png, state.row);
  png_destroy_read_struct(&state.png, &state.info, nullptr);
  return whole;
}

// ---------------------------------------------------------------------------------------------
// WebP

// A WebP is decoded into memory whole: larger ones are left to libvips, which decodes in strips.
constexpr std::int64_t kWebpPixels = 16'000'000;

// Owns a demuxer of a whole WebP file.
class Demuxer {
 public:
  explicit Demuxer(std::string_view data)
      : bytes_{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()},
        demuxer_(WebPDemux(&bytes_)) {}
  ~Demuxer() { WebPDemuxDelete(demuxer_); }
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;
  WebPDemuxer* get() const { return demuxer_; }

 private:
  WebPData bytes_;
  WebPDemuxer* demuxer_;
};

// As libvips reads a WebP: the file taken apart into its chunks, and the image's own chunks
// decoded. Decoding the whole file instead lets the decoder's bit reader run on past its chunk
// into the next one, where a damaged image can find the bits it lacks.
bool decode_webp(std::string_view data, std::int64_t max_pixels, int& width, int& height) {
  const Demuxer file(data);
  if (file.get() == nullptr) return false;
  if ((WebPDemuxGetI(file.get(), WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) != 0 ||
      WebPDemuxGetI(file.get(), WEBP_FF_FRAME_COUNT) != 1) {
    return false;
  }
  const auto canvas_width = static_cast<int>(WebPDemuxGetI(file.get(), WEBP_FF_CANVAS_WIDTH));
  const auto canvas_height = static_cast<int>(WebPDemuxGetI(file.get(), WEBP_FF_CANVAS_HEIGHT));
  const std::int64_t pixels = std::int64_t{canvas_width} * canvas_height;
  if (canvas_width <= 0 || canvas_height <= 0 || pixels > max_pixels || pixels > kWebpPixels) {
    return false;
  }
  WebPIterator frame;
  if (WebPDemuxGetFrame(file.get(), 1, &frame) == 0) return false;
  const bool fills_canvas = frame.width == canvas_width && frame.height == canvas_height &&
                            frame.x_offset == 0 && frame.y_offset == 0;
  bool whole = false;
  WebPDecoderConfig config;
  if (fills_canvas && WebPInitDecoderConfig(&config) != 0) {
    // The planes as the codec makes them, alpha included: nothing is converted.
    config.output.colorspace = MODE_YUVA;
    config.options.use_threads = 0;
    whole = WebPDecode(frame.fragment.bytes, frame.fragment.size, &config) == VP8_STATUS_OK;
    WebPFreeDecBuffer(&config.output);
  }
  WebPDemuxReleaseIterator(&frame);
  if (!whole) return false;
  width = canvas_width;
  height = canvas_height;
  return true;
}

// Runs the checkpoint for the row loops; what it throws is kept for the caller to throw again.
struct Watch {
  const RowCheckpoint& checkpoint;
  std::exception_ptr error;

  static bool keep_going(void* user) {
    auto& watch = *static_cast<Watch*>(user);
    try {
      watch.checkpoint();
      return true;
    } catch (...) {
      watch.error = std::current_exception();
      return false;
    }
  }
};

bool always(void*) {
  return true;
}

}  // namespace

std::optional<std::pair<int, int>> decode_directly(std::string_view data, DirectFormat format,
                                                   std::int64_t max_pixels,
                                                   const RowCheckpoint& checkpoint) {
  Watch watch{checkpoint, nullptr};
  const RowHook hook = checkpoint ? RowHook{&Watch::keep_going, &watch} : RowHook{&always, nullptr};
  int width = 0;
  int height = 0;
  bool whole = false;
  switch (format) {
    case DirectFormat::Jpeg: {
      JpegState state{};
      whole = decode_jpeg(state, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                          max_pixels, width, height, hook);
      break;
    }
    case DirectFormat::Png: {
      PngState state{reinterpret_cast<const unsigned char*>(data.data()),
                     data.size(),
                     0,
                     false,
                     nullptr,
                     nullptr,
                     nullptr};
      whole = decode_png(state, max_pixels, width, height, hook);
      break;
    }
    case DirectFormat::Webp:
      if (checkpoint) checkpoint();
      whole = decode_webp(data, max_pixels, width, height);
      break;
  }
  if (watch.error) std::rethrow_exception(watch.error);
  if (!whole) return std::nullopt;
  return std::pair{width, height};
}

}  // namespace velmora::media
