// `thumbnail` of a 12-megapixel JPEG, beside a bare vips_thumbnail_buffer + JPEG Q=88 of the same
// bytes in memory: the whole path (file read, header check, lock, colour handling, temporary file
// and rename) should stay within 1.3x of the bare call.
#include <vips/vips.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "core/files.h"
#include "media/image_check.h"
#include "media/thumbnails.h"

namespace {

namespace fs = std::filesystem;

// A private folder holding the 4000 by 3000 photo, made once per run.
struct Photo {
  fs::path dir;
  fs::path path;
  std::string bytes;

  Photo() {
    std::string pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    path = dir / "photo.jpg";
    velmora::media::ensure_vips();
    // Smooth colour ramps with some grain, so that the JPEG is photo-like rather than flat.
    VipsImage* xyz = nullptr;
    VipsImage* ramps = nullptr;
    VipsImage* noise = nullptr;
    VipsImage* joined = nullptr;
    VipsImage* photo = nullptr;
    VipsImage* srgb = nullptr;
    const double scale[] = {255.0 / 4000, 255.0 / 3000};
    const double offset[] = {0, 0};
    if (vips_xyz(&xyz, 4000, 3000, nullptr) != 0 ||
        vips_linear(xyz, &ramps, scale, offset, 2, nullptr) != 0 ||
        vips_gaussnoise(&noise, 4000, 3000, "mean", 128.0, "sigma", 20.0, nullptr) != 0 ||
        vips_bandjoin2(ramps, noise, &joined, nullptr) != 0 ||
        vips_cast_uchar(joined, &photo, nullptr) != 0 ||
        vips_copy(photo, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0 ||
        vips_image_write_to_file(srgb, (path.string() + "[Q=90]").c_str(), nullptr) != 0) {
      std::abort();
    }
    for (VipsImage* image : {xyz, ramps, noise, joined, photo, srgb}) g_object_unref(image);
    bytes = velmora::core::read_file(path);
  }
  ~Photo() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

const Photo& photo() {
  static const Photo made;
  return made;
}

void BM_BareVipsThumbnail(benchmark::State& state) {
  const std::string& bytes = photo().bytes;
  for (auto _ : state) {
    VipsImage* thumb = nullptr;
    void* jpeg = nullptr;
    std::size_t length = 0;
    if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &thumb, 768, "height",
                              768, nullptr) != 0 ||
        vips_jpegsave_buffer(thumb, &jpeg, &length, "Q", 88, nullptr) != 0) {
      state.SkipWithError("libvips failed");
    }
    benchmark::DoNotOptimize(length);
    if (thumb != nullptr) g_object_unref(thumb);
    g_free(jpeg);
  }
}

void BM_Thumbnail(benchmark::State& state) {
  const Photo& source = photo();
  const fs::path thumbs = source.dir / "thumbnails";
  const std::string digest(64, 'c');
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(thumbs / velmora::media::thumbnail_name(digest));
    state.ResumeTiming();
    if (velmora::media::thumbnail(source.path, digest, thumbs) == source.path) {
      state.SkipWithError("no thumbnail was made");
    }
  }
}

BENCHMARK(BM_BareVipsThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Thumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
