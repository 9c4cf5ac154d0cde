// validate_image throughput (MB/s of encoded bytes) on a 12-megapixel JPEG and a 3-megapixel PNG,
// beside a plain libvips decode of the same bytes as the baseline. Wall time, because libvips
// decodes on its own threads. The JPEG check (a marker walk on top of the decode) should stay
// within 1.2x of the decode alone. The PNG check inflates the image data a second time on the
// calling thread (libpng stops before the stream's checksum): about 2x the decode's CPU time, and
// more in wall time while the decode itself runs on several threads.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include "media/image_check.h"

namespace {

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using VipsPtr = std::unique_ptr<VipsImage, Unref>;

VipsPtr make(const std::function<int(VipsImage**)>& operation) {
  VipsImage* out = nullptr;
  if (operation(&out) != 0) throw std::runtime_error(vips_error_buffer());
  return VipsPtr(out);
}

// A photo-like picture: smooth colour waves with a little sensor noise.
VipsPtr photo(int width, int height) {
  velmora::media::ensure_vips();
  const VipsPtr waves = make([&](VipsImage** out) {
    return vips_sines(out, width, height, "hfreq", 3.0, "vfreq", 2.0, nullptr);
  });
  const VipsPtr noise = make([&](VipsImage** out) {
    return vips_gaussnoise(out, width, height, "sigma", 6.0, "mean", 0.0, nullptr);
  });
  const VipsPtr scaled =
      make([&](VipsImage** out) { return vips_linear1(waves.get(), out, 90.0, 128.0, nullptr); });
  const VipsPtr sum =
      make([&](VipsImage** out) { return vips_add(scaled.get(), noise.get(), out, nullptr); });
  const VipsPtr grey =
      make([&](VipsImage** out) { return vips_cast_uchar(sum.get(), out, nullptr); });
  const VipsPtr tinted = make([&](VipsImage** out) {
    const double a[] = {1.0, 0.8, 0.6};
    const double b[] = {0.0, 20.0, 40.0};
    return vips_linear(grey.get(), out, a, b, 3, "uchar", TRUE, nullptr);
  });
  return make([&](VipsImage** out) {
    return vips_copy(tinted.get(), out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  });
}

std::string encode(VipsImage* image, bool jpeg) {
  void* buffer = nullptr;
  std::size_t length = 0;
  const int status = jpeg ? vips_jpegsave_buffer(image, &buffer, &length, "Q", 88, nullptr)
                          : vips_pngsave_buffer(image, &buffer, &length, nullptr);
  if (status != 0) throw std::runtime_error(vips_error_buffer());
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

const std::string& jpeg_12mp() {
  static const std::string bytes = encode(photo(4000, 3000).get(), true);
  return bytes;
}

const std::string& png_3mp() {
  static const std::string bytes = encode(photo(2000, 1500).get(), false);
  return bytes;
}

int discard(VipsRegion*, VipsRect*, void*) {
  return 0;
}

// The baseline: libvips' own strict decode of every pixel, without our checks.
void decode_only(const std::string& bytes) {
  VipsImage* image =
      vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on", VIPS_FAIL_ON_ERROR,
                                 "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (image == nullptr) throw std::runtime_error("decode failed");
  const VipsPtr owned(image);
  if (vips_sink_disc(image, discard, nullptr) != 0) throw std::runtime_error("decode failed");
}

void BM_ValidateJpeg12Mp(benchmark::State& state) {
  const std::string& bytes = jpeg_12mp();
  for (auto _ : state) benchmark::DoNotOptimize(velmora::media::validate_image(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_ValidateJpeg12Mp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeOnlyJpeg12Mp(benchmark::State& state) {
  const std::string& bytes = jpeg_12mp();
  for (auto _ : state) decode_only(bytes);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeOnlyJpeg12Mp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ValidatePng3Mp(benchmark::State& state) {
  const std::string& bytes = png_3mp();
  for (auto _ : state) benchmark::DoNotOptimize(velmora::media::validate_image(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_ValidatePng3Mp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeOnlyPng3Mp(benchmark::State& state) {
  const std::string& bytes = png_3mp();
  for (auto _ : state) decode_only(bytes);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeOnlyPng3Mp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
