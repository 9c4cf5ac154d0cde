/*
 * Checks the sizing, making and caching of JPEG thumbnails that fit a box of 768 by 768 pixels.
 * Helpers build pictures in memory with libvips, save them in a temporary folder and decode the
 * result, so that size, bands and colours can be compared. A thumbnail's file name comes from the
 * digest passed in, not from the source, so cases that share a folder need different digests
 * unless they leave no file behind. Unusable sources and malformed digests give back the source
 * path, while a thumbnail folder that cannot be created throws.
 */
#include "media/thumbnails.h"

#include <vips/vips.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/files.h"
#include "media/image_check.h"
#include "support/temp_dir.h"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Parentheses matter: this is 64 times the letter a, while braces would make a string of two
// characters.
const std::string kDigest(64, 'a');

// Lets unique_ptr drop the GObject reference. It skips the deleter for a null pointer, so a failed
// load can be wrapped as well.
struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

using Rgb = std::array<int, 3>;

// A picture of `width` by `height` with `bands` 8-bit channels from `pixel(x, y)`.
ImagePtr make_image(int width, int height, int bands,
                    const std::function<std::vector<int>(int, int)>& pixel) {
  // The cast comes first so that the product is computed in size_t and not in int.
  std::vector<std::uint8_t> data(static_cast<std::size_t>(width) * height * bands);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The callback must return at least `bands` values, since the loop below reads that many
      // without a check.
      const std::vector<int> value = pixel(x, y);
      for (int b = 0; b < bands; ++b) {
        // Pixels lie row by row with their channels side by side, the layout libvips expects from
        // memory.
        data[(static_cast<std::size_t>(y) * width + x) * bands + b] =
            static_cast<std::uint8_t>(value[b]);
      }
    }
  }
  ensure_vips();
  // The copying constructor is needed because `data` is freed on return, while the image lives on.
  return ImagePtr(vips_image_new_from_memory_copy(data.data(), data.size(), width, height, bands,
                                                  VIPS_FORMAT_UCHAR));
}

ImagePtr solid(int width, int height, Rgb colour) {
  // Capturing by reference is fine, as make_image has finished with the callback when it returns.
  return make_image(width, height, 3,
                    [&](int, int) { return std::vector<int>(colour.begin(), colour.end()); });
}

// `image` with its interpretation and optional int metadata replaced.
ImagePtr retag(const ImagePtr& image, VipsInterpretation interpretation,
               const std::vector<std::pair<const char*, int>>& ints = {}) {
  // The copy has a header of its own, so the new tags do not reach `image`.
  VipsImage* out = nullptr;
  EXPECT_EQ(vips_copy(image.get(), &out, "interpretation", interpretation, nullptr), 0);
  for (const auto& [name, value] : ints) vips_image_set_int(out, name, value);
  return ImagePtr(out);
}

// Saves with the saver and options that `name` names ("x.jpg[Q=95]").
fs::path save(const ImagePtr& image, const fs::path& dir, const std::string& name) {
  // With no bracket, find gives npos and substr keeps the whole name; "x.jpg[Q=95]" gives the path
  // "x.jpg".
  const fs::path path = dir / name.substr(0, name.find('['));
  const std::string target = (dir / name).string();
  EXPECT_EQ(vips_image_write_to_file(image.get(), target.c_str(), nullptr), 0)
      << vips_error_buffer();
  return path;
}

// The stream is a temporary, so it is flushed and closed by the end of the statement.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A decoded thumbnail: its size, band count and 8-bit pixels.
struct Pixels {
  int width = 0;
  int height = 0;
  int bands = 0;
  VipsBandFormat format = VIPS_FORMAT_NOTSET;
  std::vector<std::uint8_t> data;

  // Reads the first three channels without bounds checks, so the picture needs three bands or
  // more. In a 768 wide RGB picture, (100, 100) starts at (100 * 768 + 100) * 3 = 230700.
  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * bands;
    return {data[i], data[i + 1], data[i + 2]};
  }
};

// Does not turn the picture by its EXIF tag, so the tests see the pixels as they are stored.
Pixels decode(const fs::path& path) {
  ImagePtr image(vips_image_new_from_file(path.c_str(), nullptr));
  Pixels out;
  // A file that cannot be decoded gives zero sizes, which then fail the caller's size check.
  if (!image) return out;
  out.width = image->Xsize;
  out.height = image->Ysize;
  out.bands = image->Bands;
  out.format = image->BandFmt;
  std::size_t size = 0;
  void* memory = vips_image_write_to_memory(image.get(), &size);
  // The pixels are copied out because libvips allocated `memory`, which has to go back through
  // g_free.
  out.data.assign(static_cast<std::uint8_t*>(memory), static_cast<std::uint8_t*>(memory) + size);
  g_free(memory);
  return out;
}

// Each channel within `tolerance` of the expected colour (JPEG is lossy).
::testing::AssertionResult near(Rgb got, Rgb want, int tolerance = 12) {
  for (int b = 0; b < 3; ++b) {
    // A difference equal to the tolerance still passes; the first channel beyond it decides the
    // failure.
    if (std::abs(got[b] - want[b]) > tolerance) {
      return ::testing::AssertionFailure()
             << "got (" << got[0] << ", " << got[1] << ", " << got[2] << "), want (" << want[0]
             << ", " << want[1] << ", " << want[2] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// The error code keeps a missing folder from throwing: the loop then has nothing to visit, so it
// looks the same as an empty folder. Entries come in no fixed order.
std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The time is kept beside the bytes so that rewriting a file with the same content also counts as
// a change.
struct FileState {
  std::string bytes;
  fs::file_time_type mtime;
  bool operator==(const FileState&) const = default;
};

FileState state_of(const fs::path& path) {
  return {core::read_file(path), fs::last_write_time(path)};
}

// The longer side is cut to 768, smaller pictures are never enlarged, and no side falls below 1:
// for 1 by 40000 the width would be 0.02.
TEST(ThumbnailSize, FitsTheBoxWithTheClosestAspectRatio) {
  struct Case {
    int width, height, want_width, want_height;
  };
  for (const Case& c : std::vector<Case>{
           {1000, 500, 768, 384},
           {500, 1000, 384, 768},
           {300, 200, 300, 200},
           {768, 768, 768, 768},
           {769, 769, 768, 768},
           {768, 100, 768, 100},
           // Landscape: the height whose 768 / height is closest to the aspect ratio, which is
           // not always the nearest whole number to 768 / ratio (230.4994 and 248.4994 here).
           {773, 232, 768, 231},
           {785, 254, 768, 249},
           // Portrait: width / 768 is linear in the width, so this is plain rounding.
           {232, 773, 230, 768},
           {2000, 3, 768, 1},
           {1, 40000, 1, 768},
       }) {
    // For 773 by 232 the ratio is 3.33190. 768 / 230 is 3.33913 and 768 / 231 is 3.32468, so 231
    // is closer by a hair although 230.4994 rounds to 230.
    EXPECT_EQ(thumbnail_size(c.width, c.height), std::make_pair(c.want_width, c.want_height))
        << c.width << "x" << c.height;
  }
}

TEST(Thumbnail, MakesAJpegInTheBoxAndLeavesTheSourceAlone) {
  TempDir dir;
  const fs::path thumbs = dir / "thumbnails";
  struct Case {
    int width, height, want_width, want_height;
  };
  for (const Case& c : std::vector<Case>{{1000, 500, 768, 384},
                                         {500, 1000, 384, 768},
                                         {300, 200, 300, 200},
                                         {773, 232, 768, 231}}) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(name);
    const fs::path source =
        save(solid(c.width, c.height, {30, 140, 200}), dir.path(), name + ".png");
    const FileState before = state_of(source);
    // The widths 1000, 500, 300 and 773 give the letters e, c, a and f. Each is a hex digit, and
    // no two are equal, so no case is served the thumbnail of another.
    const std::string digest(64, static_cast<char>('a' + c.width % 6));

    const fs::path made = thumbnail(source, digest, thumbs);

    EXPECT_EQ(made, thumbs / (digest + "-768-v1.jpg"));
    // These bytes open a JPEG file, whatever the source's format was.
    EXPECT_EQ(core::read_file(made).substr(0, 3), "\xFF\xD8\xFF");
    const Pixels pixels = decode(made);
    EXPECT_EQ(pixels.width, c.want_width);
    EXPECT_EQ(pixels.height, c.want_height);
    EXPECT_EQ(pixels.bands, 3);
    EXPECT_TRUE(near(pixels.at(pixels.width / 2, pixels.height / 2), {30, 140, 200}));
    // Only the owner may read and write the made file.
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(state_of(source), before);
    // A second call finds the made file.
    EXPECT_EQ(thumbnail(source, digest, thumbs), made);
  }
  // No name with this prefix may stay in the folder once the calls have returned.
  for (const std::string& name : folder_entries(thumbs)) EXPECT_FALSE(name.starts_with(".thumb-"));
}

// The upright picture: four differently coloured quarters, wider than high.
constexpr int kUprightWidth = 1200;
// 1200 by 800 scales by 0.64 to 768 by 512, so a result that was not turned would show as 512 by
// 768.
constexpr int kUprightHeight = 800;
// Order: top left, top right, bottom left, bottom right.
const std::array<Rgb, 4> kQuarters = {Rgb{220, 30, 30}, Rgb{30, 200, 30}, Rgb{30, 30, 220},
                                      Rgb{230, 220, 40}};

std::vector<int> upright_pixel(int x, int y) {
  // The lower half adds 2 and the right half adds 1, which matches the order of kQuarters.
  const Rgb& c = kQuarters[(y < kUprightHeight / 2 ? 0 : 2) + (x < kUprightWidth / 2 ? 0 : 1)];
  return {c[0], c[1], c[2]};
}

// The stored picture of EXIF orientation `o`: the pixel at stored row r, column c is the upright
// picture's pixel at the place the orientation's definition puts row 0 and column 0.
ImagePtr stored_for_orientation(int o) {
  // Orientations 5 to 8 swap the axes, so their stored picture is 800 wide and 1200 high.
  const bool turned = o >= 5;
  const int width = turned ? kUprightHeight : kUprightWidth;
  const int height = turned ? kUprightWidth : kUprightHeight;
  const int w = kUprightWidth - 1;
  const int h = kUprightHeight - 1;
  // For orientation 6, the stored corner (0, 0) takes the upright pixel (1199, 0), the top right
  // one. Going down the stored rows moves left in the upright picture, and going along the columns
  // moves down.
  return make_image(width, height, 3, [&](int c, int r) {
    switch (o) {
      case 2:
        return upright_pixel(w - c, r);
      case 3:
        return upright_pixel(w - c, h - r);
      case 4:
        return upright_pixel(c, h - r);
      case 5:
        return upright_pixel(r, c);
      case 6:
        return upright_pixel(w - r, c);
      case 7:
        return upright_pixel(w - r, h - c);
      case 8:
        return upright_pixel(r, h - c);
      default:
        return upright_pixel(c, r);
    }
  });
}

TEST(Thumbnail, TurnsEveryExifOrientationUpright) {
  TempDir dir;
  Pixels reference;
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    // libvips writes the "orientation" field into the JPEG's EXIF data, which makes the saved file
    // look like a camera's. The high quality keeps compression noise low for the comparison below.
    const fs::path source =
        save(retag(stored_for_orientation(o), VIPS_INTERPRETATION_sRGB, {{"orientation", o}}),
             dir.path(), "o" + std::to_string(o) + ".jpg[Q=95]");
    const FileState before = state_of(source);
    const std::string digest = std::string(63, '0') + std::to_string(o);

    const Pixels pixels = decode(thumbnail(source, digest, dir / "thumbnails"));

    // These must stop the test, because the comparison below indexes the reference with positions
    // from this picture.
    ASSERT_EQ(pixels.width, 768);
    ASSERT_EQ(pixels.height, 512);
    EXPECT_EQ(state_of(source), before);
    // Orientation 1 needs no turning, so it is checked against the known colours and then becomes
    // the reference. It has to run first.
    if (o == 1) {
      reference = pixels;
      // The quarters meet at (384, 256), and the four points lie well away from those edges, where
      // scaling and JPEG blur the colours.
      EXPECT_TRUE(near(pixels.at(100, 100), kQuarters[0]));
      EXPECT_TRUE(near(pixels.at(668, 100), kQuarters[1]));
      EXPECT_TRUE(near(pixels.at(100, 412), kQuarters[2]));
      EXPECT_TRUE(near(pixels.at(668, 412), kQuarters[3]));
      continue;
    }
    // Pixel-wise against orientation 1; only the quarters' edges may differ a little.
    std::int64_t difference = 0;
    for (std::size_t i = 0; i < pixels.data.size(); ++i) {
      // The bytes are promoted to int before the subtraction, so a negative difference does not
      // wrap around.
      difference += std::abs(pixels.data[i] - reference.data[i]);
    }
    // The mean over all samples may reach almost 2 of 255 levels. A wrongly turned picture would
    // put whole quarters in the wrong place and go far beyond that.
    EXPECT_LT(static_cast<double>(difference) / static_cast<double>(pixels.data.size()), 2.0);
  }
}

// Each source has another channel layout, depth or page count, yet all must come out as 40 by 20
// pixels with three 8-bit bands. Transparent areas are blended onto white: black with alpha 128
// gives 255 - 128 = 127.
TEST(Thumbnail, GivesOpaqueEightBitRgbWithTransparencyOnWhite) {
  TempDir dir;
  ensure_vips();
  struct Case {
    std::string name;
    std::function<fs::path()> make;
    // Probe points (x, y) of the 40 by 20 result and their colours.
    std::vector<std::pair<std::pair<int, int>, Rgb>> probes;
  };
  const std::vector<Case> cases = {
      {"transparent left half",
       [&] {
         return save(make_image(40, 20, 4,
                                [](int x, int) {
                                  return x < 20 ? std::vector<int>{0, 0, 0, 0}
                                                : std::vector<int>{200, 20, 20, 255};
                                }),
                     dir.path(), "alpha.png");
       },
       {{{5, 10}, {255, 255, 255}}, {{35, 10}, {200, 20, 20}}}},
      {"half-transparent grey",
       [&] {
         return save(retag(make_image(40, 20, 2,
                                      [](int, int) {
                                        return std::vector<int>{0, 128};
                                      }),
                           VIPS_INTERPRETATION_B_W),
                     dir.path(), "grey-alpha.png");
       },
       {{{20, 10}, {127, 127, 127}}}},
      {"greyscale jpeg",
       [&] {
         return save(retag(make_image(40, 20, 1, [](int, int) { return std::vector<int>{90}; }),
                           VIPS_INTERPRETATION_B_W),
                     dir.path(), "grey.jpg");
       },
       {{{20, 10}, {90, 90, 90}}}},
      {"16-bit rgb png",
       [&] {
         std::vector<std::uint16_t> pixels(40 * 20 * 3, 0);
         // Green stays 0. Scaling 16 bits down to 8 divides by 257, so 65535 becomes 255 and 32896
         // becomes 128.
         for (std::size_t i = 0; i < pixels.size(); i += 3) {
           pixels[i] = 65535;
           pixels[i + 2] = 32896;
         }
         // The size is given in bytes, two for each sample.
         ImagePtr image(vips_image_new_from_memory_copy(pixels.data(), pixels.size() * 2, 40, 20, 3,
                                                        VIPS_FORMAT_USHORT));
         return save(retag(image, VIPS_INTERPRETATION_RGB16), dir.path(), "deep.png");
       },
       {{{20, 10}, {255, 0, 128}}}},
      {"cmyk jpeg",
       [&] {
         return save(retag(make_image(40, 20, 4,
                                      [](int, int) {
                                        return std::vector<int>{0, 0, 0, 0};
                                      }),
                           VIPS_INTERPRETATION_CMYK),
                     dir.path(), "cmyk.jpg");
       },
       {{{20, 10}, {255, 255, 255}}}},
      {"animation: its first frame",
       [&] {
         // A page height of 20 makes the 40 by 40 strip two frames. The probe at y = 18 lies near
         // the bottom edge, so a result that squeezed both frames together would show blue there.
         return save(retag(make_image(40, 40, 3,
                                      [](int, int y) {
                                        return y < 20 ? std::vector<int>{20, 180, 20}
                                                      : std::vector<int>{20, 20, 180};
                                      }),
                           VIPS_INTERPRETATION_sRGB, {{"page-height", 20}}),
                     dir.path(), "anim.gif");
       },
       {{{20, 10}, {20, 180, 20}}, {{20, 18}, {20, 180, 20}}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One digit completes the 64 characters, so this works for up to ten cases.
    const std::string digest = std::string(63, 'b') + std::to_string(n++);
    const Pixels pixels = decode(thumbnail(c.make(), digest, dir / "thumbnails"));
    ASSERT_EQ(pixels.width, 40);
    ASSERT_EQ(pixels.height, 20);
    EXPECT_EQ(pixels.bands, 3);
    EXPECT_EQ(pixels.format, VIPS_FORMAT_UCHAR);
    for (const auto& [point, colour] : c.probes) {
      EXPECT_TRUE(near(pixels.at(point.first, point.second), colour, 16));
    }
  }
}

// The caller gets the source path back instead of an exception, and nothing is left in the
// thumbnail folder.
TEST(Thumbnail, GivesTheSourceWhenNoThumbnailCanBeMade) {
  TempDir dir;
  ensure_vips();
  const fs::path thumbs = dir / "thumbnails";
  // Noise compresses badly, so cutting the file in half removes real picture data and not just its
  // tail.
  const std::string noise = [&] {
    VipsImage* image = nullptr;
    EXPECT_EQ(vips_gaussnoise(&image, 900, 600, nullptr), 0);
    return core::read_file(save(ImagePtr(image), dir.path(), "noise.jpg"));
  }();
  // Light compression is enough, since these large black pictures shrink well anyway.
  const auto grey_png = [&](int width, int height, const std::string& name) {
    VipsImage* image = nullptr;
    EXPECT_EQ(vips_black(&image, width, height, nullptr), 0);
    return core::read_file(save(ImagePtr(image), dir.path(), name + "[compression=1]"));
  };
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // nullopt: no file at all
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt},
      {"empty file", ""},
      {"not an image", "this is not a picture at all"},
      {"truncated jpeg", noise.substr(0, noise.size() / 2)},
      {"svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="900" height="900"/>)"},
      {"more than 40,000,000 pixels", grey_png(8000, 5001, "huge.png")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir / "source.bin";
    // Clears what the previous case wrote, so "missing file" holds wherever it stands in the list.
    fs::remove(source);
    // This tests whether there is a value, so the empty string still writes an empty file.
    if (c.bytes) write_bytes(source, *c.bytes);
    // The cases can share one digest only because none of them leaves a thumbnail; a leftover
    // would be served to the next.
    EXPECT_EQ(thumbnail(source, kDigest, thumbs), source);
    EXPECT_EQ(folder_entries(thumbs), std::vector<std::string>{});
  }
  // The pixel limit is inclusive.
  write_bytes(dir / "source.bin", grey_png(8000, 5000, "largest.png"));
  // 8000 by 5000 is exactly 40,000,000 pixels, while 8000 by 5001 above is 8,000 more. This runs
  // last because it does leave a thumbnail under the shared digest.
  EXPECT_EQ(thumbnail(dir / "source.bin", kDigest, thumbs), thumbs / (kDigest + "-768-v1.jpg"));
}

// The digest becomes part of a file name, so its form is checked before the folder is created. The
// last sample has 64 characters, which means that a length check alone would let its "../"
// through.
TEST(Thumbnail, RefusesDigestsThatAreNotLowerCaseSha256) {
  TempDir dir;
  const fs::path source = save(solid(900, 600, {1, 2, 3}), dir.path(), "photo.jpg");
  for (const std::string& digest :
       {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
        std::string(63, 'a') + "g", std::string(63, 'a') + " ", "../" + std::string(61, 'a')}) {
    SCOPED_TRACE(digest);
    EXPECT_EQ(thumbnail(source, digest, dir / "thumbnails"), source);
    EXPECT_FALSE(fs::exists(dir / "thumbnails"));
  }
}

// Neither file is a picture, so getting the thumbnail path back shows that an existing one is
// returned without decoding it or the source.
TEST(Thumbnail, ServesAnExistingThumbnailUnchanged) {
  TempDir dir;
  const fs::path thumbs = dir / "thumbnails";
  fs::create_directories(thumbs);
  write_bytes(thumbs / (kDigest + "-768-v1.jpg"), "made earlier");
  write_bytes(dir / "photo.jpg", "the photo went bad since");
  EXPECT_EQ(thumbnail(dir / "photo.jpg", kDigest, thumbs), thumbs / (kDigest + "-768-v1.jpg"));
  EXPECT_EQ(core::read_file(thumbs / (kDigest + "-768-v1.jpg")), "made earlier");
}

TEST(Thumbnail, ConcurrentCallsForOnePhotoMakeOneFile) {
  TempDir dir;
  const fs::path thumbs = dir / "thumbnails";
  const fs::path source = save(solid(1600, 1200, {90, 60, 30}), dir.path(), "photo.jpg");
  std::vector<fs::path> results(4);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so the references stay valid, and each
  // thread writes an element of its own.
  for (auto& result : results) {
    threads.emplace_back([&] { result = thumbnail(source, kDigest, thumbs); });
  }
  // All threads must be joined before the results are read.
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, thumbs / (kDigest + "-768-v1.jpg"));
  // Exactly one entry also means that no temporary file is left by the calls that ran side by
  // side.
  EXPECT_EQ(folder_entries(thumbs), std::vector<std::string>{kDigest + "-768-v1.jpg"});
}

// A regular file stands where a parent folder is needed, so the folder cannot be created. Unlike a
// bad source, this throws and does not fall back to the source path.
TEST(Thumbnail, AFolderThatCannotBeCreatedIsAnError) {
  TempDir dir;
  const fs::path source = save(solid(900, 600, {1, 2, 3}), dir.path(), "photo.jpg");
  write_bytes(dir / "file", "");
  EXPECT_THROW(thumbnail(source, kDigest, dir / "file" / "thumbnails"), core::IOError);
}

}  // namespace
}  // namespace velmora::media
